/*
 * Exercises HMAC-signed login tokens end to end: issuing and reading them back, refusing altered
 * or badly formed ones, and deriving the key that signs them from a login. A token is three
 * base64url parts joined by dots, and the tests split it or glue parts together by hand to build
 * tokens whose header, claims and signature disagree. Times are Unix seconds from the system
 * clock, so expectations leave room for it to move during a test.
 */
#include "transport/middleware/jwt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"

namespace transport::middleware {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Decodes part i, counting from 0, by stepping past i dots. For "h.c.s" and i = 1, a becomes 2 and
// b is 3, so only "c" is decoded. The token needs at least i dots, since npos + 1 wraps to 0 and
// would start over at the first part. The part must be valid base64url, because the result is
// dereferenced unchecked.
std::string Part(const std::string& token, int i) {
  size_t a = 0;
  for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  return *base::Base64UrlDecode(token.substr(a, b == std::string::npos ? b : b - a));
}

class JwtTest : public ::testing::Test {};

TEST_F(JwtTest, GeneratedTokenHoldsUserAndExpiry) {
  int64_t before = Now();
  auto [token, err] = GenerateJWT(kKey, "admin");
  int64_t after = Now();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Part(token, 0), R"({"alg":"HS256","typ":"JWT"})");
  std::string claims = Part(token, 1);
  bool in_range = false;
  // The second may tick over while the token is issued, so each second from before to after is
  // tried. The match is on exact text, which also pins the field order and the lifetime of 86400
  // seconds, one day.
  for (int64_t t = before; t <= after; ++t) {
    in_range |= claims == R"({"username":"admin","exp":)" + std::to_string(t + 86400) + "}";
  }
  EXPECT_TRUE(in_range) << claims;

  auto [c, verr] = validateJWT(kKey, token);
  ASSERT_FALSE(verr) << verr.Text();
  EXPECT_EQ(c.Username, "admin");
  ASSERT_TRUE(c.ExpiresAt);
  EXPECT_GE(*c.ExpiresAt, before + 86400);
}

TEST_F(JwtTest, KnownSignatureVector) {
  // HMAC-SHA256 of "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VybmFtZSI6ImEifQ"
  // under "secret", computed independently (openssl dgst -sha256 -hmac).
  auto [t, err] =
      SignToken(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"a"})", "HS256", "secret");
  ASSERT_FALSE(err);
  EXPECT_EQ(t,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VybmFtZSI6ImEifQ."
            "XJCleb7xr1SbqJwYJvgksapdn3AZJcOy0m-gSCgTL5c");
}

TEST_F(JwtTest, AcceptsAndRefuses) {
  std::string exp_ok = std::to_string(Now() + 600);
  std::string exp_old = std::to_string(Now() - 10);
  std::string later = std::to_string(Now() + 600);
  // The algorithm is passed apart from the header text, so the caller has to keep the two in step.
  // The signing error is dropped here.
  auto sign = [](std::string header, std::string claims, std::string alg, std::string key = kKey) {
    return SignToken(header, claims, alg, key).value;
  };
  std::string good =
      sign(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"u","exp":)" + exp_ok + "}", "HS256");
  std::string tampered = good;
  // The swap changes the text whatever the last character was. A 32-byte signature takes 43
  // characters, or 258 bits, so the last one has two spare bits, and going from A to B alters only
  // those.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // Puts new claims between the header and signature of a valid token, which must fail because the
  // signature covers the claims too.
  std::string claims_swapped =
      good.substr(0, good.find('.') + 1) +
      base::Base64UrlEncode(R"({"username":"root","exp":)" + exp_ok + "}") +
      good.substr(good.rfind('.'));
  std::string none_token = base::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                           base::Base64UrlEncode(R"({"username":"u"})") + ".";
  // An HS256 signature presented as RS256 and as "none".
  std::string rs_token = base::Base64UrlEncode(R"({"alg":"RS256"})") + good.substr(good.find('.'));

  struct Case {
    const char* name;
    std::string token;
    bool valid;
  } cases[] = {
      {"HS256", good, true},
      {"HS384", sign(R"({"alg":"HS384"})", R"({"username":"u"})", "HS384"), true},
      {"HS512", sign(R"({"alg":"HS512"})", R"({"username":"u","exp":)" + exp_ok + "}", "HS512"),
       true},
      {"no exp", sign(R"({"alg":"HS256"})", R"({"username":"u"})", "HS256"), true},
      {"iat and nbf past",
       sign(R"({"alg":"HS256"})", R"({"username":"u","iat":1,"nbf":1})", "HS256"), true},
      {"expired", sign(R"({"alg":"HS256"})", R"({"username":"u","exp":)" + exp_old + "}", "HS256"),
       false},
      {"nbf later", sign(R"({"alg":"HS256"})", R"({"username":"u","nbf":)" + later + "}", "HS256"),
       false},
      {"iat later", sign(R"({"alg":"HS256"})", R"({"username":"u","iat":)" + later + "}", "HS256"),
       false},
      {"wrong key", sign(R"({"alg":"HS256"})", R"({"username":"u"})", "HS256", "other key"), false},
      {"tampered signature", tampered, false},
      {"claims swapped", claims_swapped, false},
      {"alg none", none_token, false},
      {"alg RS256", rs_token, false},
      {"header says HS512, signed HS256",
       base::Base64UrlEncode(R"({"alg":"HS512"})") + good.substr(good.find('.')), false},
      {"claims not an object", sign(R"({"alg":"HS256"})", R"([1])", "HS256"), false},
      {"exp not a number", sign(R"({"alg":"HS256"})", R"({"exp":"soon"})", "HS256"), false},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"four parts", good + ".x", false},
      {"padding", good + "=", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto [claims, err] = validateJWT(kKey, c.token);
    EXPECT_EQ(!err, c.valid) << c.name << ": " << err.Text();
    // The empty token is left out because find("") returns 0 in any text, which would look like a
    // leak.
    if (err && !c.token.empty()) {
      EXPECT_EQ(err.Text().find(c.token), std::string::npos) << c.name;
    }
  }
}

TEST_F(JwtTest, NoKeyNoTokens) {
  std::string token = GenerateJWT(kKey, "admin").value;
  EXPECT_TRUE(GenerateJWT("", "admin").err);
  EXPECT_TRUE(validateJWT("", token).err);
  // A token signed under the empty key is never accepted either.
  std::string forged = base::Base64UrlEncode(R"({"alg":"HS256"})") + "." +
                       base::Base64UrlEncode(R"({"username":"u"})") + ".";
  EXPECT_TRUE(validateJWT("", forged).err);
}

TEST_F(JwtTest, LoginTokenKeyDependsOnEveryPartOfTheLogin) {
  const std::string base = LoginTokenKey(kKey, "admin", "s3cret");
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(LoginTokenKey(kKey, "admin", "s3cret"), base);
  struct Case {
    const char* signing_key;
    const char* user;
    const char* password;
  } differ[] = {
      {"another key", "admin", "s3cret"},
      {kKey, "admin2", "s3cret"},
      {kKey, "admin", "s3cret2"},
      // The boundary between the parts counts.
      {kKey, "admins", "3cret"},
      {kKey, "", "admins3cret"},
  };
  // The last two rows and the base login all join to "admins3cret", so a key made from the plainly
  // joined parts would be equal and fail here.
  for (const Case& c : differ) {
    EXPECT_NE(LoginTokenKey(c.signing_key, c.user, c.password), base)
        << c.signing_key << " " << c.user << " " << c.password;
  }
  // A token signed under one login verifies under it only.
  auto [token, err] = GenerateJWT(base, "admin");
  ASSERT_FALSE(err);
  EXPECT_FALSE(validateJWT(base, token).err);
  EXPECT_TRUE(validateJWT(LoginTokenKey(kKey, "admin", "other"), token).err);
  EXPECT_TRUE(validateJWT(kKey, token).err);
  // No signing key, no login key.
  EXPECT_EQ(LoginTokenKey("", "admin", "s3cret"), "");
}

// A text that is only a prefix of the other must not count as equal, while two empty texts do.
TEST(SecretEqual, ComparesWholeTexts) {
  EXPECT_TRUE(SecretEqual("abc", "abc"));
  EXPECT_TRUE(SecretEqual("", ""));
  EXPECT_FALSE(SecretEqual("abc", "abd"));
  EXPECT_FALSE(SecretEqual("abc", "abcd"));
  EXPECT_FALSE(SecretEqual("", "a"));
}

}  // namespace
}  // namespace transport::middleware
