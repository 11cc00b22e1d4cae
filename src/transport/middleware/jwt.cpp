/*
 * Issues and checks compact signed tokens with OpenSSL's HMAC. GenerateJWT builds the claims and
 * SignToken encodes and signs them; validateJWT goes the other way and hands out claims only once
 * the signature and the times have passed. LoginTokenKey derives a key from a login, and signing
 * and checking must use the same key for a token to verify. Refusals come back as errors in the
 * result, and no state is kept between calls.
 */
#include "transport/middleware/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>

#include "base/base64.h"

namespace transport::middleware {
namespace {

// The one list of accepted algorithms, used for both signing and checking. The match is exact, so
// "hs256" or "none" gives nullptr, which both callers refuse.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC with an empty key pointer fails on some builds; a key is never
  // empty here, but keep a valid pointer regardless.
  static const unsigned char kNone = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNone) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    return std::nullopt;
  }
  // The result is raw bytes that may include zeros, so the length comes from len: 32 for SHA-256,
  // 64 for SHA-512.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Keeps the fraction of a second, since the times in a token may have one too.
double NowSeconds(const base::Clock& clock) {
  using namespace std::chrono;
  return duration<double>(clock.Wall().time_since_epoch()).count();
}

// A missing or null claim leaves `out` as it was; FromJson has reset it, so the claim counts as
// absent. A number written as text is a type error.
base::Error GetNumericDate(const base::JsonReader& r, std::string_view key,
                           std::optional<double>& out) {
  const boost::json::value* v = r.Find(key);
  if (!v || v->is_null()) return {};
  // Boost.JSON stores a number by its form: 1700000000 as int64, a whole number above the int64
  // range as uint64, and 1.5e9 as double. Each needs its own branch.
  if (v->is_int64()) {
    out = static_cast<double>(v->as_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->as_uint64());
  } else if (v->is_double()) {
    out = v->as_double();
  } else {
    return base::JsonTypeError(*v, key, "NumericDate");
  }
  return {};
}

}  // namespace

void Claims::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("username", Username);
  if (!Issuer.empty()) w.Field("iss", Issuer);
  if (!Subject.empty()) w.Field("sub", Subject);
  // Written as a list even for a single entry; FromJson reads both forms.
  if (!Audience.empty()) {
    w.Key("aud");
    w.BeginArray();
    for (const auto& a : Audience) w.String(a);
    w.EndArray();
  }
  // The cast drops the fraction, so 1700000000.9 is written as 1700000000.
  if (ExpiresAt) w.Field("exp", static_cast<int64_t>(*ExpiresAt));
  if (NotBefore) w.Field("nbf", static_cast<int64_t>(*NotBefore));
  if (IssuedAt) w.Field("iat", static_cast<int64_t>(*IssuedAt));
  if (!ID.empty()) w.Field("jti", ID);
  w.EndObject();
}

base::Error Claims::FromJson(const boost::json::value& v, Claims& out) {
  // Clears what an earlier use left behind. After an error `out` may be partly filled, so callers
  // must not use it.
  out = Claims{};
  if (!v.is_object()) return base::JsonTypeError(v, "claims", "Claims");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("username", out.Username)) return e;
  if (auto e = r.Get("iss", out.Issuer)) return e;
  if (auto e = r.Get("sub", out.Subject)) return e;
  // A single text becomes a list of one. Anything else, a missing claim included, goes to the list
  // reader below.
  if (const auto* aud = r.Find("aud"); aud && aud->is_string()) {
    out.Audience.emplace_back(aud->as_string());
  } else if (auto e = r.Get("aud", out.Audience)) {
    return e;
  }
  if (auto e = GetNumericDate(r, "exp", out.ExpiresAt)) return e;
  if (auto e = GetNumericDate(r, "nbf", out.NotBefore)) return e;
  if (auto e = GetNumericDate(r, "iat", out.IssuedAt)) return e;
  return r.Get("jti", out.ID);
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // Digests of equal length hide both the content and the length.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // CRYPTO_memcmp goes through all 32 bytes wherever the first difference lies. The sizes are
  // compared only after the digests match, so inputs of different length normally fail on the
  // digests.
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

// `header_json` must name the same algorithm as `alg`: validateJWT picks the digest from the
// header, so a token whose two disagree would not verify.
base::Result<std::string> SignToken(std::string_view header_json, std::string_view claims_json,
                                    std::string_view alg, std::string_view key) {
  const EVP_MD* md = Digest(alg);
  if (!md) return {"", base::Errorf("signing method {} is not supported", alg)};
  if (key.empty()) return {"", base::Error::New("token signing key is not set")};
  // The signature covers the encoded text with its dot, not the JSON, so a check needs no
  // re-encoding.
  std::string signing_input =
      base::Base64UrlEncode(header_json) + "." + base::Base64UrlEncode(claims_json);
  auto mac = Hmac(md, key, signing_input);
  if (!mac) return {"", base::Error::New("failed to compute the token signature")};
  return {signing_input + "." + base::Base64UrlEncode(*mac), {}};
}

std::string LoginTokenKey(std::string_view signing_key, std::string_view user,
                          std::string_view password) {
  if (signing_key.empty()) return {};
  // Each part is preceded by its length, so that no two logins give the
  // same input ("ab" + "c" and "a" + "bc").
  std::string input = "login token key";
  for (std::string_view part : {user, password}) {
    uint64_t n = part.size();
    // Eight bytes, highest first, whatever the platform's byte order: a length of 300 gives six
    // zero bytes, then 1 and 44, as 1 * 256 + 44 = 300.
    for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>((n >> shift) & 0xff);
    input += part;
  }
  auto key = Hmac(EVP_sha256(), signing_key, input);
  // The input holds the password. OPENSSL_cleanse is used because a compiler may drop a plain
  // memset on memory that is not read again.
  OPENSSL_cleanse(input.data(), input.size());
  // A failed HMAC gives an empty key, which SignToken and validateJWT both refuse.
  return key ? std::move(*key) : std::string();
}

base::Result<std::string> GenerateJWT(std::string_view signing_key, std::string_view username,
                                      const base::Clock& clock) {
  using namespace std::chrono;
  Claims c;
  c.Username = username;
  int64_t now = duration_cast<seconds>(clock.Wall().time_since_epoch()).count();
  // With the clock at 1700000000.7, now is 1700000000 and the token expires at 1700086400.
  c.ExpiresAt = static_cast<double>(now + kTokenLifetimeSeconds);
  return SignToken(R"({"alg":"HS256","typ":"JWT"})", base::ToJson(c), "HS256", signing_key);
}

base::Result<Claims> validateJWT(std::string_view signing_key, std::string_view token,
                                 const base::Clock& clock) {
  const base::Error malformed = base::Error::New("token is malformed");
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required. When the first is missing, d2 takes npos from d1, so one test
  // covers both.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return {{}, malformed};
  }
  auto header_text = base::Base64UrlDecode(token.substr(0, d1));
  auto claims_text = base::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto signature = base::Base64UrlDecode(token.substr(d2 + 1));
  if (!header_text || !claims_text || !signature) return {{}, malformed};

  auto [header, herr] = base::ParseJson(*header_text);
  // The object check must come before as_object, which throws on any other kind of value.
  if (herr || !header.is_object()) return {{}, malformed};
  std::string alg;
  if (base::JsonReader(header.as_object()).Get("alg", alg)) return {{}, malformed};
  const EVP_MD* md = Digest(alg);
  if (!md) return {{}, base::Errorf("token signing method {} is not allowed", alg)};

  if (signing_key.empty()) return {{}, base::Error::New("token signing key is not set")};
  // Signs the token's own first two parts as received: for "h.c.s" d2 is 3 and the input is "h.c".
  auto mac = Hmac(md, signing_key, token.substr(0, d2));
  if (!mac || !SecretEqual(*mac, *signature)) {
    return {{}, base::Error::New("token signature is invalid")};
  }

  // The claims are parsed only now, so text without a valid signature never reaches the JSON
  // parser or FromJson.
  auto [claims_json, cerr] = base::ParseJson(*claims_text);
  if (cerr) return {{}, malformed};
  Claims claims;
  if (auto e = Claims::FromJson(claims_json, claims))
    return {{}, base::Wrap("token claims are invalid", e)};

  double now = NowSeconds(clock);
  // There is no leeway for clock differences. A token expiring at 1700086400 passes at
  // 1700086399.5 and fails at exactly 1700086400, while `nbf` and `iat` equal to now still pass.
  if (claims.ExpiresAt && !(*claims.ExpiresAt > now))
    return {{}, base::Error::New("token is expired")};
  if (claims.NotBefore && *claims.NotBefore > now)
    return {{}, base::Error::New("token is not valid yet")};
  if (claims.IssuedAt && *claims.IssuedAt > now)
    return {{}, base::Error::New("token used before issued")};
  return {std::move(claims), {}};
}

}  // namespace transport::middleware
