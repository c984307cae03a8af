// Shared helpers of the package tests: a small valid application and ways to
// run the reader over encoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "tav_fixtures/package_writer.hpp"
#include "tav_package/application.hpp"

namespace tav_package::testing {

// One tile with one segment, a host exchange with one call: passes validation.
inline Application small_application() {
  Application app;
  app.compiler_version = "tavc 1.2.3";
  TileImage tile;
  tile.physical_tile = 7;
  tile.segments.push_back(Segment{0x4c000, 0x100, std::vector<std::uint8_t>(16, 0xab), 1});
  app.tiles.push_back(tile);
  app.host_exchange.pages = {HostPage{0, 4096}};
  app.host_exchange.attach_order = {0};
  HostCall call;
  call.name = "run";
  call.phases = 2;
  call.inputs = {HostSlice{0, 16, 0, 8}};
  call.input_batch_ends = {1};
  call.outputs = {HostSlice{0, 32, 0, 4}};
  call.output_batch_ends = {1};
  app.host_exchange.calls.push_back(call);
  return app;
}

// Bytes copied into 8-byte aligned storage, as a file read would hold them.
class AlignedBytes {
 public:
  explicit AlignedBytes(std::span<const std::byte> bytes)
      : words_(bytes.size() / 8 + 1), size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(words_.data(), bytes.data(), bytes.size());
  }
  std::span<const std::byte> span() const {
    return {reinterpret_cast<const std::byte*>(words_.data()), size_};
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_;
};

[[nodiscard]] inline std::expected<Application, PackageError> read_bytes(
    std::span<const std::byte> bytes) {
  AlignedBytes aligned(bytes);
  return Application::read(aligned.span());
}

inline std::vector<std::byte> words_to_bytes(std::span<const std::uint64_t> words) {
  std::vector<std::byte> out(words.size() * 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<std::byte>(words[i] >> (8 * b));
  }
  return out;
}

}  // namespace tav_package::testing
