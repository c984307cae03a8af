// tavpkg diff: what changed between two packages, as grouped text or JSON.
// Exit status as diff's: 0 the same, 1 different, 2 trouble.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "command.hpp"
#include "tav_os/unique_fd.hpp"
#include "tav_package/application.hpp"
#include "tav_package_diff/package_diff.hpp"

namespace tavpkg {
namespace {

using nlohmann::ordered_json;
using tav_package::Application;
using tav_package::PackageError;

constexpr int SAME = 0;
constexpr int DIFFERENT = 1;
constexpr int TROUBLE = 2;
constexpr std::string_view USAGE = "usage: tavpkg diff A B [--json]\n";

PackageError os_error(int error) {
  return PackageError::io(std::error_code(error, std::generic_category()));
}

std::expected<Application, PackageError> read_package(const std::string& path) {
  tav_os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // A directory opens for reading; say what it is rather than what reading
  // it would fail with.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  return Application::read(fd.release());
}

// Writes `text` to standard output; false when it could not be written whole.
bool emit(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

int compare(const std::string& path_a, const std::string& path_b, bool json) {
  Application packages[2];
  const std::string* paths[2] = {&path_a, &path_b};
  for (int i = 0; i < 2; ++i) {
    auto app = read_package(*paths[i]);
    if (!app) {
      fmt::print(stderr, "tavpkg diff: {}: {}\n{}\n", *paths[i], app.error().display(),
                 app.error().debug());
      return TROUBLE;
    }
    packages[i] = std::move(*app);
  }
  const ordered_json changes = tav_package_diff::diff_packages(packages[0], packages[1]);
  const bool same = changes.empty();
  std::string out;
  if (json) {
    const ordered_json document{{"a", path_a}, {"b", path_b}, {"same", same}, {"changes", changes}};
    out = document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  } else if (same) {
    out = fmt::format("{} and {} are the same package\n", path_a, path_b);
  } else {
    out = fmt::format("a: {}\nb: {}\n{}", path_a, path_b, tav_package_diff::diff_text(changes));
  }
  if (!emit(out)) {
    fmt::print(stderr, "tavpkg diff: cannot write to standard output\n");
    return TROUBLE;
  }
  return same ? SAME : DIFFERENT;
}

int diff(std::span<const std::string_view> args) {
  std::vector<std::string> paths;
  bool json = false;
  for (std::string_view arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg.starts_with("-") || paths.size() == 2) {
      fmt::print(stderr, "tavpkg diff: unexpected argument '{}'\n{}", arg, USAGE);
      return TROUBLE;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() != 2) {
    fmt::print(stderr, "tavpkg diff: two packages are needed\n{}", USAGE);
    return TROUBLE;
  }
  // The JSON library reports misuse and allocation failure by throwing;
  // either is trouble, not a difference.
  try {
    return compare(paths[0], paths[1], json);
  } catch (const std::exception& e) {
    fmt::print(stderr, "tavpkg diff: {}\n", e.what());
    return TROUBLE;
  }
}

const bool registered = register_command({
    "diff",
    "diff A B [--json]",
    "what changed from package A to package B: header, tiles and segments, host exchange, "
    "bindings, configuration writes; exit 0 same, 1 different, 2 error",
    &diff,
});

}  // namespace
}  // namespace tavpkg
