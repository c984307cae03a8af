// The strict UTF-8 check: where the first bad sequence starts and how long it is.
#include "tav_os/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tav_os {
namespace {

[[nodiscard]] std::expected<void, Utf8Error> check(std::string_view text) {
  return check_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Utf8, AcceptsWellFormedText) {
  for (std::string_view ok : {"", "plain ascii", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80",
                              "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
                              "\xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(check(ok).has_value()) << ok;
  }
}

TEST(Utf8, ReportsPositionAndLengthOfTheFirstBadSequence) {
  struct Case {
    std::string_view text;
    Utf8Error expected;
  };
  const Case cases[] = {
      {"\x80", {0, 1}},              // lone continuation
      {"ab\xff", {2, 1}},            // never valid
      {"\xc0\x80", {0, 1}},          // overlong two-byte
      {"\xc1\xbf", {0, 1}},          // overlong two-byte
      {"\xe0\x80\x80", {0, 1}},      // overlong three-byte
      {"\xe0\x9f\xbf", {0, 1}},      // overlong three-byte
      {"\xed\xa0\x80", {0, 1}},      // surrogate
      {"\xed\xbf\xbf", {0, 1}},      // surrogate
      {"\xf0\x8f\xbf\xbf", {0, 1}},  // overlong four-byte
      {"\xf4\x90\x80\x80", {0, 1}},  // above U+10FFFF
      {"\xf5\x80\x80\x80", {0, 1}},  // lead byte out of range
      {"x\xe2\x28\xa1", {1, 1}},     // bad second byte
      {"x\xe2\x82\x28", {1, 2}},     // bad third byte
      {"\xf0\x9f\x98\x28", {0, 3}},  // bad fourth byte
      {"ok\xe2\x82", {2, 0}},        // ends inside a sequence
      {"\xf0\x9f", {0, 0}},          // ends inside a sequence
      {"\xc3", {0, 0}},              // ends inside a sequence
      {"a\xc3\xa9\xc3", {3, 0}},     // after valid multi-byte text
  };
  for (const Case& c : cases) {
    auto r = check(c.text);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(r.error(), c.expected) << testing::PrintToString(c.text) << " got "
                                     << r.error().valid_up_to << "/" << r.error().error_len;
  }
}

}  // namespace
}  // namespace tav_os
