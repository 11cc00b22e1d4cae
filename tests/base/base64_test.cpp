/*
 * Checks both Base64 alphabets in each direction against a table of known pairs, then that the
 * strict decoders turn away near-miss text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTripsBothAlphabets) {
  struct Case {
    std::string data, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"admin:pa:ss", "YWRtaW46cGE6c3M=", "YWRtaW46cGE6c3M"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std) << c.data;
    EXPECT_EQ(Base64UrlEncode(c.data), c.url) << c.data;
    EXPECT_EQ(Base64Decode(c.std), c.data) << c.std;
    EXPECT_EQ(Base64UrlDecode(c.url), c.data) << c.url;
  }
}

TEST(Base64, RefusesMalformedText) {
  // "Zh==" fails because h is 33, binary 100001, and the low four bits, left over after one byte,
  // must be zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "-__-", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "+//+", "Zh", "a.b"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
