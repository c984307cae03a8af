// DriverError: display texts, debug renderings, causes and conversions.
#include "tav_driver/driver_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "tav_package/package_error.hpp"

namespace tav_driver {
namespace {

// Checks that each DriverError kind renders its display text and its debug text, and reports the
// right cause. Each Rendering row pairs an error with its expected kind and both texts. cause()
// returns a variant: a std::error_code for Io, a pointer to the held PackageError for Package, the
// ElfError itself for Elf, and std::monostate for Invalid and Timeout.
struct Rendering {
  DriverError error;
  DriverError::Kind kind;
  std::string display;
  std::string debug;
};

TEST(DriverError, DisplaysAndDebugRendersEveryVariant) {
  // Display keeps the message's own characters, while debug quotes and escapes them. For example,
  // the message say "hi" followed by a backslash and a newline debug-renders as say \"hi\"\\\n
  // inside the quotes.
  const std::vector<Rendering> cases = {
      {DriverError::io("open TAV device", ENOENT), DriverError::Kind::Io,
       "open TAV device: No such file or directory (os error 2)",
       "Io { operation: \"open TAV device\", source: Os { code: 2, kind: NotFound, message: "
       "\"No such file or directory\" } }"},
      {DriverError::io("attach host buffer", ENOENT), DriverError::Kind::Io,
       "attach host buffer: No such file or directory (os error 2)",
       "Io { operation: \"attach host buffer\", source: Os { code: 2, kind: NotFound, message: "
       "\"No such file or directory\" } }"},
      {DriverError::invalid("configuration offset 0x2"), DriverError::Kind::Invalid,
       "invalid device data: configuration offset 0x2", "Invalid(\"configuration offset 0x2\")"},
      {DriverError::invalid("say \"hi\"\\\n"), DriverError::Kind::Invalid,
       "invalid device data: say \"hi\"\\\n", "Invalid(\"say \\\"hi\\\"\\\\\\n\")"},
      {DriverError::timeout("HSP register 0x302c: expected 1, observed 0"),
       DriverError::Kind::Timeout, "device timeout: HSP register 0x302c: expected 1, observed 0",
       "Timeout(\"HSP register 0x302c: expected 1, observed 0\")"},
      {DriverError(tav_package::PackageError::invalid("incompatible package header")),
       DriverError::Kind::Package, "package error: invalid package: incompatible package header",
       "Package(Invalid(\"incompatible package header\"))"},
      {DriverError(ElfError{"invalid `Elf' handle"}), DriverError::Kind::Elf,
       "ELF error: invalid `Elf' handle", "Elf(\"invalid `Elf' handle\")"},
  };
  for (const Rendering& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DriverError, IoCarriesOperationAndOsErrorAsItsCause) {
  const DriverError error = DriverError::io("map configuration BAR", ENODEV);
  EXPECT_EQ(error.operation(), "map configuration BAR");
  EXPECT_EQ(error.os_error(), ENODEV);
  const DriverErrorCause cause = error.cause();
  const auto* code = std::get_if<std::error_code>(&cause);
  ASSERT_NE(code, nullptr);
  // The code is stored in the system category, yet it also equals std::errc::no_such_device. The
  // system category maps errno values to generic conditions.
  EXPECT_EQ(*code, std::error_code(ENODEV, std::system_category()));
  EXPECT_EQ(*code, std::errc::no_such_device);
}

TEST(DriverError, PackageErrorConvertsImplicitlyAndIsTheCause) {
  const auto fails = []() -> std::expected<void, DriverError> {
    // A PackageError is returned where a DriverError is expected, which compiles only because that
    // conversion is implicit.
    return std::unexpected(tav_package::PackageError(tav_package::SchemaEnumError{4}));
  };
  const std::expected<void, DriverError> result = fails();
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), DriverError::Kind::Package);
  const DriverErrorCause underlying = result.error().cause();
  const auto* cause = std::get_if<const tav_package::PackageError*>(&underlying);
  ASSERT_NE(cause, nullptr);
  // The cause points into the error itself, at the same object package() returns, so it is valid
  // only while that DriverError lives.
  EXPECT_EQ(*cause, &result.error().package());
  EXPECT_EQ(**cause, tav_package::PackageError(tav_package::SchemaEnumError{4}));
}

TEST(DriverError, ElfErrorIsItsOwnCause) {
  // This copy-initialisation relies on the implicit conversion from ElfError.
  const DriverError error = ElfError{"no program headers"};
  const DriverErrorCause underlying = error.cause();
  const auto* cause = std::get_if<ElfError>(&underlying);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->message, "no program headers");
}

TEST(DriverError, InvalidAndTimeoutHaveNoCause) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DriverError::invalid("x").cause()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DriverError::timeout("x").cause()));
  EXPECT_EQ(DriverError::timeout("x").message(), "x");
  // Equal messages do not make errors equal, because the kind is compared too.
  EXPECT_NE(DriverError::timeout("x"), DriverError::invalid("x"));
}

}  // namespace
}  // namespace tav_driver
