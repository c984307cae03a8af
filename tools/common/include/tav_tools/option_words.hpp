// Taking a tool's option words apart: "--name VALUE", "--name=VALUE", or a
// flag, with the usage errors every tool words the same way.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tav_tools {

// "--name=VALUE" as its name and attached value; anything else as a name.
struct OptionWord {
  std::string_view name;
  std::optional<std::string_view> attached;
};
OptionWord split_option_word(std::string_view arg);

// The value of the option `word` (found as `name`, which takes a value when
// `takes_value`): the attached one, or the next argument, which moves `at`
// past it. A flag's value is empty. Errors: "NAME takes no value", "NAME
// needs a value".
[[nodiscard]] std::expected<std::string_view, std::string> option_value(
    const OptionWord& word, std::string_view name, bool takes_value,
    std::span<const std::string_view> args, std::size_t& at);

}  // namespace tav_tools
