// File access of tavrun. Every file is outside input: sizes are taken from
// what is actually there, and nothing is allocated for bytes that are not.
#include "files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "options.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_os/bounded_read.hpp"
#include "tav_os/retry.hpp"
#include "tav_os/unique_fd.hpp"
#include "tav_tools/signal_stop.hpp"

namespace tavrun {
namespace {

// The most that one read call asks for. The buffer of this size lives on the stack of
// read_call_input.
constexpr std::size_t CHUNK = 65536;

}  // namespace

std::expected<std::vector<std::uint8_t>, ToolError> read_whole_file(std::string_view role,
                                                                    const std::string& path,
                                                                    std::uint64_t limit) {
  // The limit and the stop are enforced by tav_os::read_file. Its error code and limit are carried
  // into a FileError that names the role.
  auto bytes = tav_os::read_file(path, limit, tav_tools::stop_token());
  if (!bytes) {
    return std::unexpected(
        ToolError(FileError{std::string(role), path, bytes.error().code, bytes.error().limit}));
  }
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, ToolError> read_call_input(const std::string& call,
                                                                    const std::string& path,
                                                                    std::uint64_t expected) {
  const bool from_stdin = path == STANDARD_INPUT;
  const std::string source = from_stdin ? "standard input" : path;
  const auto failed = [&](int code) {
    return std::unexpected(ToolError(FileError{"input", source, code}));
  };
  // A FIFO is waited on for its writer only until a stop. Standard input
  // is read, never closed.
  tav_os::UniqueFd opened;
  if (!from_stdin) {
    auto input = tav_os::open_input(path, tav_tools::stop_token());
    if (!input) return failed(input.error().code);
    opened = std::move(*input);
  }
  // Standard input is used through its own descriptor and never placed in opened, so the UniqueFd
  // does not close it.
  const int fd = from_stdin ? STDIN_FILENO : opened.get();
  struct stat info {};
  // fstat works on the open descriptor, so the file whose size is checked is the one that is read.
  if (::fstat(fd, &info) != 0) return failed(errno);
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  // Only a regular file's size is trusted before reading. For example, expected 4096 with st_size
  // 4097 is refused with no read at all. Pipes, FIFOs and devices carry no useful size and are
  // read instead.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) != expected) {
    return std::unexpected(ToolError(
        InputSizeError{call, source, expected, static_cast<std::uint64_t>(info.st_size)}));
  }

  // Never past one byte more than the call takes: that byte is enough to
  // refuse the input, and a stream need not end.
  std::vector<std::uint8_t> bytes;
  std::uint64_t given = 0;
  std::array<std::uint8_t, CHUNK> chunk;
  while (given <= expected) {
    // Since given <= expected inside the loop, expected - given + 1 asks for at most one byte past
    // the need. For example, expected 10 and given 0 ask for 11 bytes.
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), expected - given + 1);
    const ssize_t n = tav_os::retry_eintr(
        [&] { return ::read(fd, chunk.data(), static_cast<std::size_t>(want)); });
    if (n < 0) return failed(errno);
    if (n == 0) break;
    // The extra byte is counted but never stored. For example, with expected 10, given 8 and n 3,
    // two bytes are kept and given becomes 11, which ends the loop.
    const std::uint64_t kept = std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                       expected - std::min(expected, given));
    // Memory grows only as bytes arrive. An expected size that the process cannot hold is
    // therefore reported as InputTooLarge here, not before reading.
    try {
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept));
    } catch (const std::bad_alloc&) {
      return std::unexpected(ToolError(InputTooLarge{call, expected}));
    } catch (const std::length_error&) {
      return std::unexpected(ToolError(InputTooLarge{call, expected}));
    }
    given += static_cast<std::uint64_t>(n);
  }
  // Covers both a stream that ended short and one that had the extra byte. The last field says
  // which of the two happened.
  if (given != expected) {
    return std::unexpected(
        ToolError(InputSizeError{call, source, expected, given, given > expected}));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ToolError> zero_input(const std::string& call,
                                                               std::uint64_t expected) {
  try {
    // Value-initialised to zeros. A size too large for the vector or for memory falls through to
    // InputTooLarge.
    return std::vector<std::uint8_t>(expected, 0);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(ToolError(InputTooLarge{call, expected}));
}

std::expected<void, ToolError> prepare_output_dir(const std::string& dir) {
  const auto failed = [&](int code) {
    return std::unexpected(ToolError(FileError{"output directory", dir, code}));
  };
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    // Only a missing path is created. Any other stat failure, such as EACCES, is reported as it
    // is.
    if (errno != ENOENT) return failed(errno);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return failed(error.value());
    // Stat runs again after creation so that info describes what now exists for the checks that
    // follow.
    if (::stat(dir.c_str(), &info) != 0) return failed(errno);
  }
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  // Both write and search permission are needed to create the output files inside the directory.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return failed(errno);
  return {};
}

std::optional<std::string> output_name_problem(std::string_view name, std::uint32_t repeat) {
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return "a name with '/' or NUL would leave the output directory";
  }
  if (name == "." || name == "..") return "'.' and '..' name directories, not calls";
  // The longest output name, and room for the hidden name it is written
  // under first ("." before it, ".XXXXXX" after it).
  constexpr std::size_t TEMPORARY_ROOM = 8;
  // Formatted with the largest K, which is repeat. For example, name "scale" with repeat 100 gives
  // "scale.100.bin", 13 bytes.
  const std::size_t longest = fmt::formatted_size("{}.{}.bin", name, repeat);
  // Eight bytes are kept free: one leading "." and seven for ".XXXXXX". With NAME_MAX of 255, the
  // longest output name may take 247 bytes.
  if (longest + TEMPORARY_ROOM > NAME_MAX) {
    return fmt::format(
        "its output files' names would take up to {} bytes, more than the {} "
        "a file name may hold",
        longest, NAME_MAX - TEMPORARY_ROOM);
  }
  return std::nullopt;
}

std::expected<std::string, ToolError> write_output_file(const std::string& dir,
                                                        const std::string& file_name,
                                                        std::span<const std::uint8_t> bytes) {
  const std::string path = dir + "/" + file_name;
  // The file is written whole under a hidden name first. Only a failure of that step is reported,
  // with the final path named.
  if (auto written = tav_os::write_file_atomically(path, std::as_bytes(bytes)); !written) {
    return std::unexpected(ToolError(FileError{"output file", path, written.error().code}));
  }
  return path;
}

}  // namespace tavrun
