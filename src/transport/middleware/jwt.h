// Login tokens: JSON Web Tokens in compact form, signed with HMAC-SHA256 under
// a key made from the installation's token-signing key and the login
// (LoginTokenKey) and verified under the same key with HS256, HS384 or
// HS512. Plain functions of their arguments; safe from any
// thread.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace transport::middleware {

// How long a login token is valid.
inline constexpr int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

// The claims of a login token: the user name and the registered claims, of
// which only `exp` is ever written. Times are seconds since the epoch.
struct Claims {
  std::string Username;               // "username"
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud": a text or a list of texts
  std::optional<double> ExpiresAt;    // "exp"
  std::optional<double> NotBefore;    // "nbf"
  std::optional<double> IssuedAt;     // "iat"
  std::string ID;                     // "jti"

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, Claims& out);
};

// A token for `username` valid for 24 hours from now (whole seconds), signed
// under `signing_key`. Fails only when the key is empty or the HMAC cannot be
// computed.
base::Result<std::string> GenerateJWT(std::string_view signing_key, std::string_view username,
                                      const base::Clock& clock = *base::Clock::System());

// The token's claims when it is valid: three base64url parts, an HMAC
// algorithm of the accepted three whose signature verifies under the key,
// claims that decode, `exp` (when present) after now, `nbf` and `iat` (when
// present) not after now. An empty key accepts no token. The error text
// never holds the token.
base::Result<Claims> validateJWT(std::string_view signing_key, std::string_view token,
                                 const base::Clock& clock = *base::Clock::System());

// The compact token of the given header and claims texts signed with `alg`
// ("HS256", "HS384" or "HS512") under `key`.
base::Result<std::string> SignToken(std::string_view header_json, std::string_view claims_json,
                                    std::string_view alg, std::string_view key);

// The key login tokens are signed and verified with: an HMAC-SHA256 under
// `signing_key` over a fixed label and the login's user name and password,
// so a token verifies only while the login it was issued under stays the
// same. Empty when `signing_key` is (no token is issued or accepted then).
std::string LoginTokenKey(std::string_view signing_key, std::string_view user,
                          std::string_view password);

// Whether two secrets are equal, in time that depends on neither's content.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace transport::middleware
