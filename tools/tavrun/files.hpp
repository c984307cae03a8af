// The files tavrun reads and writes: whole input files, call inputs checked
// against their expected length, and output files written whole.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_error.hpp"

namespace tavrun {

// Reads the file at `path` whole; `role` names it in the error.
std::expected<std::vector<std::uint8_t>, ToolError> read_whole_file(std::string_view role,
                                                                    const std::string& path);

// Reads the input of call `call` from `path` ("-": standard input), which
// must hold exactly `expected` bytes. A regular file of another length is
// refused without being read; from anything else at most `expected` bytes
// are kept and the rest only counted.
std::expected<std::vector<std::uint8_t>, ToolError> read_call_input(const std::string& call,
                                                                    const std::string& path,
                                                                    std::uint64_t expected);

// `expected` zero bytes, or InputTooLarge when the process cannot hold them.
std::expected<std::vector<std::uint8_t>, ToolError> zero_input(const std::string& call,
                                                               std::uint64_t expected);

// An existing directory this process may create files in.
std::expected<void, ToolError> check_output_dir(const std::string& dir);

// Whether `name` can be one component of a file name (no '/', no NUL).
bool usable_in_file_name(std::string_view name);

// Writes `bytes` to DIR/FILE_NAME whole: into a new hidden file beside it
// first, synced and renamed over the final name once complete. On failure
// the old file is as it was and nothing else is left. Returns the final
// path.
std::expected<std::string, ToolError> write_output_file(const std::string& dir,
                                                        const std::string& file_name,
                                                        std::span<const std::uint8_t> bytes);

}  // namespace tavrun
