// Names of recorded events, for divergences and summaries.
#include "tav_record/events.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include "tav_driver/requests.hpp"
#include "tav_record/overload.hpp"

namespace tav_record {

// Gives the request's name when tav_driver knows the number, otherwise its hex form, so an unnamed
// number 4096 reads "0x1000".
std::string request_label(std::uint64_t number) {
  if (const auto name = tav_driver::request_name(number)) return std::string(*name);
  return fmt::format("0x{:x}", number);
}

// Hashes the whole file with 64-bit XXH3, the same hash this module uses for host-memory digests.
std::uint64_t package_digest(std::span<const std::byte> file) {
  return XXH3_64bits(file.data(), file.size());
}

// Names an event without what was answered to it. Each alternative of Event needs its own lambda
// for std::visit to compile. A ReadEvent and a PollEvent at the same offset get the same text, so
// a poll's count and sleep show only in describe_with_answer.
std::string describe(const Event& event) {
  return std::visit(
      Overload{
          [](const OpenEvent& e) { return fmt::format("open {}", e.path); },
          [](const MapEvent& e) { return fmt::format("map of {} bytes", e.length); },
          [](const UnmapEvent& e) { return fmt::format("unmap of {} bytes", e.length); },
          [](const CloseEvent& e) { return fmt::format("close of descriptor {}", e.fd); },
          [](const RequestEvent& e) { return fmt::format("request {}", request_label(e.number)); },
          [](const ReadEvent& e) { return fmt::format("read 0x{:x}", e.offset); },
          [](const WriteEvent& e) { return fmt::format("store 0x{:x} = {}", e.offset, e.value); },
          [](const PollEvent& e) { return fmt::format("read 0x{:x}", e.offset); },
          [](const NowEvent&) { return std::string("clock reading"); },
          [](const SleepEvent& e) { return fmt::format("sleep of {} ns", e.ns); },
          [](const DigestEvent& e) {
            // The range is half open: offset 4096 and length 8 print as "[4096, 4104)". The digest
            // is padded to 16 hex digits.
            return fmt::format("buffer {} bytes [{}, {}) with digest {:016x}", e.buffer, e.offset,
                               e.offset + e.length, e.xxh3);
          },
          [](const PageWriteEvent& e) {
            return fmt::format("card write of {} bytes to buffer {} at {}", e.bytes.size(),
                               e.buffer, e.offset);
          },
      },
      event);
}

// Adds what came back to the event's name: a read's value, a poll's repeat count and sleep, a
// refused request's errno, or the clock reading. Every other alternative reuses describe(), so
// both functions give one name to the same event.
std::string describe_with_answer(const Event& event) {
  return std::visit(
      Overload{
          [](const ReadEvent& e) { return fmt::format("read 0x{:x}: 0x{:x}", e.offset, e.value); },
          [](const PollEvent& e) {
            return fmt::format("read 0x{:x}: 0x{:x}, {} time(s) with a sleep of {} ns between",
                               e.offset, e.value, e.count, e.sleep);
          },
          [&](const RequestEvent& e) {
            // A result of 0 counts as success and gets no answer text. Any other result is shown
            // with its errno.
            if (e.result == 0) return describe(event);
            return fmt::format("{}: refused with errno {}", describe(event), e.error);
          },
          [](const NowEvent& e) { return fmt::format("clock reading {} ns", e.ns); },
          // Named as describe() names them.
          [&](const OpenEvent&) { return describe(event); },
          [&](const MapEvent&) { return describe(event); },
          [&](const UnmapEvent&) { return describe(event); },
          [&](const CloseEvent&) { return describe(event); },
          [&](const WriteEvent&) { return describe(event); },
          [&](const SleepEvent&) { return describe(event); },
          [&](const DigestEvent&) { return describe(event); },
          [&](const PageWriteEvent&) { return describe(event); },
      },
      event);
}

}  // namespace tav_record
