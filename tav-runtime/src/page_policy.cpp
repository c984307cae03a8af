// Reading the page policy from the environment.
#include "tav_runtime/page_policy.hpp"

#include <cstdlib>
#include <string_view>

namespace tav_runtime {

tav_driver::PagePolicy page_policy_from_environment() {
  const char* value = std::getenv(HUGE_PAGES_VARIABLE);
  return value != nullptr && std::string_view(value) == "0"
             ? tav_driver::PagePolicy::Ordinary
             : tav_driver::PagePolicy::HugeWhereOffered;
}

}  // namespace tav_runtime
