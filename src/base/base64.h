// Base64 of RFC 4648: the standard alphabet with padding (HTTP Basic
// credentials) and the URL alphabet without padding (JSON Web Tokens).
// Pure functions; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);
// Strict: padding required, no white space; nullopt on any fault.
std::optional<std::string> Base64Decode(std::string_view text);

std::string Base64UrlEncode(std::string_view data);
// Strict: no padding, no white space; nullopt on any fault.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace base
