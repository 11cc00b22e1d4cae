/*
 * Pins down how Quote escapes control bytes, invalid UTF-8 and invisible characters, and how
 * DecodeUtf8 refuses malformed sequences by returning a length of zero.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"Grüße 日本", "\"Grüße 日本\""},
      {"nbsp\xc2\xa0zw\xe2\x80\x8b", R"("nbsp\u00a0zw\u200b")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DecodeUtf8, RefusesInvalidForms) {
  char32_t cp;
  // In order: two overlong forms, the surrogate U+D800, 0x110000 just above the last code point,
  // and a three-byte sequence cut after two.
  for (std::string s :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_EQ(DecodeUtf8(s, 0, cp), 0u) << s.size();
  }
  EXPECT_EQ(DecodeUtf8("\xe2\x82\xac", 0, cp), 3u);
  EXPECT_EQ(cp, U'€');
}

}  // namespace
}  // namespace base
