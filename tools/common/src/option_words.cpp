// Splitting option words and taking their values.
#include "tav_tools/option_words.hpp"

#include <fmt/format.h>

namespace tav_tools {

// Only a word starting with "--" that holds '=' is split, at the first '=': "--out=a=b" gives
// "a=b", while "-o=x" or a plain argument comes back whole as a name.
OptionWord split_option_word(std::string_view arg) {
  const std::size_t equals = arg.find('=');
  if (!arg.starts_with("--") || equals == std::string_view::npos) return OptionWord{arg, {}};
  return OptionWord{arg.substr(0, equals), arg.substr(equals + 1)};
}

std::expected<std::string_view, std::string> option_value(const OptionWord& word,
                                                          std::string_view name, bool takes_value,
                                                          std::span<const std::string_view> args,
                                                          std::size_t& at) {
  if (!takes_value) {
    if (word.attached) return std::unexpected(fmt::format("{} takes no value", name));
    return std::string_view();
  }
  if (word.attached) return *word.attached;
  // Checked before the increment, so a value-taking option that is the last argument is reported
  // instead of reading past args.
  if (at + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
  return args[++at];
}

}  // namespace tav_tools
