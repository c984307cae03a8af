// libFuzzer target: read_recording over arbitrary bytes must return a
// recording or an error, never crash, hang or read out of bounds; a
// recording it accepts must encode again and read back to as many events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto recording = tav_record::read_recording(std::span(data, size));
  if (!recording) return 0;
  tav_record::Header header = recording->header;
  header.format_version = tav_record::FORMAT_VERSION;
  const auto again = tav_record::encode(header, recording->events, 7);
  const auto reread = tav_record::read_recording(again);
  if (!reread || reread->events.size() != recording->events.size() ||
      !reread->ending.complete()) {
    std::abort();
  }
  return 0;
}
