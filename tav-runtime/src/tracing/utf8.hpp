// Whether bytes are well-formed UTF-8.
#pragma once

#include <string_view>

namespace tav_runtime {

bool is_utf8(std::string_view bytes);

}  // namespace tav_runtime
