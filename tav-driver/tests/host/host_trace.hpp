// Renders the card's trace as short lines, so tests compare whole request
// and register sequences at a glance.
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"

namespace tav_driver::testing {

// "W 0x3044=0x800", "R 0x3030", "attach-buffer 2 size=64",
// "detach-buffer 1", "detach-all-buffers", other requests by name.
inline std::vector<std::string> trace_lines(const tav_emulator::Card& card) {
  std::vector<std::string> lines;
  for (const tav_emulator::TraceEntry& e : card.trace().entries()) {
    using Kind = tav_emulator::TraceEntry::Kind;
    switch (e.kind) {
      case Kind::Write:
        lines.push_back(fmt::format("W 0x{:x}=0x{:x}", e.offset, e.value));
        break;
      case Kind::Read:
        lines.push_back(fmt::format("R 0x{:x}", e.offset));
        break;
      case Kind::Request:
        if (e.request == tav_emulator::REQ_ATTACH_BUFFER) {
          const auto* record = std::get_if<tav_emulator::AttachBufferRecord>(&e.record);
          lines.push_back(record == nullptr
                              ? std::string("attach-buffer ?")
                              : fmt::format("attach-buffer {} size={}{}", record->index,
                                            record->size, e.error != 0 ? " refused" : ""));
        } else if (e.request == tav_emulator::REQ_DETACH_BUFFER) {
          lines.push_back(fmt::format("detach-buffer {}", e.argument));
        } else if (e.request == tav_emulator::REQ_DETACH_ALL_BUFFERS) {
          lines.push_back(std::string("detach-all-buffers") + (e.error != 0 ? " refused" : ""));
        } else {
          lines.push_back(fmt::format("request 0x{:x}", e.request));
        }
        break;
      default:
        lines.push_back("other");
        break;
    }
  }
  return lines;
}

// How many times `value` was written to `offset`.
inline std::size_t writes_of(const tav_emulator::Card& card, std::uint32_t offset,
                             std::uint32_t value) {
  std::size_t n = 0;
  for (const std::uint32_t v : card.trace().writes_to(offset)) n += v == value ? 1 : 0;
  return n;
}

}  // namespace tav_driver::testing
