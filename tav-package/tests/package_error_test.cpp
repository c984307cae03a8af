// PackageError: kinds, display texts and debug forms.
#include "tav_package/package_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace tav_package {
namespace {

TEST(PackageError, DisplayAndDebugForms) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    const char* display;
    const char* debug;
  };
  // Each case gives the kind, the display text and the debug form; the Io case shows code 2 for
  // ENOENT with its NotFound kind, error_len 0 displays as an incomplete sequence, and the last
  // case keeps quotes, backslash and newline raw in the display but escapes them in debug.
  const Case cases[] = {
      {CapnpError{"message ends inside segment 0"}, PackageError::Kind::Capnp,
       "Cap'n Proto error: message ends inside segment 0",
       "Capnp(\"message ends inside segment 0\")"},
      {PackageError::io(std::error_code(ENOENT, std::generic_category())), PackageError::Kind::Io,
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {Utf8Error{3, 2}, PackageError::Kind::Utf8,
       "invalid UTF-8 text: invalid utf-8 sequence of 2 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: 2 })"},
      {Utf8Error{5, 0}, PackageError::Kind::Utf8,
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5",
       "Utf8(Utf8Error { valid_up_to: 5, error_len: 0 })"},
      {SchemaEnumError{4}, PackageError::Kind::SchemaEnum, "unknown schema enum value: 4",
       "SchemaEnum(4)"},
      {PackageError::invalid("incompatible package header"), PackageError::Kind::Invalid,
       "invalid package: incompatible package header", "Invalid(\"incompatible package header\")"},
      {PackageError::invalid("say \"hi\"\\\n"), PackageError::Kind::Invalid,
       "invalid package: say \"hi\"\\\n", "Invalid(\"say \\\"hi\\\"\\\\\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(PackageError, CarriedValuesAndEquality) {
  PackageError e = SchemaEnumError{7};
  EXPECT_EQ(e.schema_enum(), 7);
  EXPECT_EQ(PackageError::invalid("x").message(), "x");
  EXPECT_NE(PackageError::invalid("x"), PackageError::invalid("y"));
  // Equality compares the kind as well as the message, so the same text under two kinds differs.
  EXPECT_NE(PackageError(CapnpError{"x"}), PackageError::invalid("x"));
  // The braces are wrapped in parentheses so the macro does not split its argument at the comma.
  EXPECT_EQ(PackageError(Utf8Error{1, 1}).utf8(), (Utf8Error{1, 1}));
}

}  // namespace
}  // namespace tav_package
