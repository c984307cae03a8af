// Reading a package named on tavpkg's command line.
#include "package_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "tav_os/bounded_read.hpp"
#include "tav_os/unique_fd.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_package/file_framing.hpp"

namespace tavpkg {

std::expected<tav_package::Application, std::string> read_package_file(const std::string& path) {
  const auto failed = [&](const tav_package::PackageError& error, const std::string& framing = {}) {
    return std::unexpected(framing.empty()
                               ? fmt::format("{}: {}", path, error.display())
                               : fmt::format("{}: {}: {}", path, framing, error.display()));
  };
  const auto os_error = [](int code) {
    return tav_package::PackageError::io(std::error_code(code, std::generic_category()));
  };
  // A directory is refused at once, the same for every command; a FIFO is
  // waited on only until a stop.
  auto opened = tav_os::open_input(path, tav_tools::stop_token());
  if (!opened) return failed(os_error(opened.error().code));
  tav_os::UniqueFd fd = std::move(*opened);
  const tav_package::FileFraming framing = tav_package::classify_file_framing(fd.get());
  // The reader takes the descriptor over and closes it.
  std::expected<tav_package::Application, tav_package::PackageError> app =
      tav_package::Application::read(fd.release());
  if (!app) return failed(app.error(), framing.summary());
  return std::move(*app);
}

}  // namespace tavpkg
