// The files tavrun reads and writes: whole input files, call inputs checked
// against their expected length, and output files written whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_error.hpp"

namespace tavrun {

// Reads the file at `path` whole, refusing one of more than `limit` bytes;
// `role` names it in the error. Waiting on a FIFO ends at a stop request.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ToolError> read_whole_file(
    std::string_view role, const std::string& path, std::uint64_t limit);

// Reads the input of call `call` from `path` ("-": standard input), which
// must hold exactly `expected` bytes. A regular file of another length is
// refused without being read; anything else (a pipe, a FIFO, a device) is
// read to `expected` bytes plus one, so a stream that never ends is refused
// as soon as it is too long.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ToolError> read_call_input(
    const std::string& call, const std::string& path, std::uint64_t expected);

// `expected` zero bytes, or InputTooLarge when the process cannot hold them.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ToolError> zero_input(
    const std::string& call, std::uint64_t expected);

// A directory this process may create files in: created, with its parents,
// when it does not exist yet.
[[nodiscard]] std::expected<void, ToolError> prepare_output_dir(const std::string& dir);

// Why the outputs of call `name`, invoked up to `repeat` times, cannot be
// kept as NAME.K.bin in an output directory ('/', NUL, "." or "..", or too
// long a file name); nullopt when they can.
[[nodiscard]] std::optional<std::string> output_name_problem(std::string_view name,
                                                             std::uint32_t repeat);

// Writes `bytes` to DIR/FILE_NAME whole: into a new hidden file beside it
// first, synced and renamed over the final name once complete. On failure
// the old file is as it was and nothing else is left. Returns the final
// path.
[[nodiscard]] std::expected<std::string, ToolError> write_output_file(
    const std::string& dir, const std::string& file_name, std::span<const std::uint8_t> bytes);

}  // namespace tavrun
