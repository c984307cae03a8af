// Reading a recording: outside input, so every field is checked before use
// and nothing is allocated beyond what the file's own bytes hold.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tav_record/events.hpp"

namespace tav_record {

// The recording these bytes hold. A file that ends inside a chunk gives the
// events of the whole chunks before it, with `cut_short` saying where; a
// file that ends inside its header, a foreign file, an unknown format
// version, a malformed message or an event that cannot happen where it
// stands is an error naming the first fault.
std::expected<Recording, std::string> read_recording(std::span<const std::uint8_t> bytes);

// The same for a file; the error names the file when it cannot be read.
std::expected<Recording, std::string> read_recording_file(const std::string& path);

}  // namespace tav_record
