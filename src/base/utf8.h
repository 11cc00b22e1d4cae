// UTF-8 helpers shared by the JSON writer and the console log quoting.
// Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes the code point starting at s[pos]: returns its length in bytes
// (1 to 4) and sets cp, or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& cp);

// Whether a code point is printable: letters, marks, numbers, punctuation,
// symbols and the ASCII blank; not control, format, separator, surrogate,
// private-use or non-character code points.
bool IsPrintable(char32_t cp);

// `s` in double quotes with backslash escapes (\" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for
// other non-printable characters); printable characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace base
