// The tools' page policy: only exactly "0" in the environment turns huge
// pages off.
#include "tav_runtime/page_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tav_runtime {
namespace {

using tav_driver::PagePolicy;

// Each case sets or unsets the variable and then reads the policy. Only the one-character value
// "0" gives Ordinary, so "00", a trailing space, the empty string and an unset variable all keep
// HugeWhereOffered.
TEST(PagePolicyFromEnvironment, OnlyExactlyZeroMeansOrdinaryPages) {
  struct Case {
    const char* value;  // nullptr: unset
    PagePolicy expected;
  };
  const Case cases[] = {
      {nullptr, PagePolicy::HugeWhereOffered}, {"", PagePolicy::HugeWhereOffered},
      {"1", PagePolicy::HugeWhereOffered},     {"00", PagePolicy::HugeWhereOffered},
      {"0 ", PagePolicy::HugeWhereOffered},    {"0", PagePolicy::Ordinary},
  };
  // setenv and unsetenv change the whole process's environment, so the value from before the test
  // is saved here and put back after the cases, or removed if there was none.
  std::optional<std::string> previous;
  if (const char* old = std::getenv(HUGE_PAGES_VARIABLE)) previous = old;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value == nullptr) {
      ::unsetenv(HUGE_PAGES_VARIABLE);
    } else {
      ::setenv(HUGE_PAGES_VARIABLE, c.value, 1);
    }
    EXPECT_EQ(page_policy_from_environment(), c.expected);
  }
  if (previous) {
    ::setenv(HUGE_PAGES_VARIABLE, previous->c_str(), 1);
  } else {
    ::unsetenv(HUGE_PAGES_VARIABLE);
  }
}

}  // namespace
}  // namespace tav_runtime
