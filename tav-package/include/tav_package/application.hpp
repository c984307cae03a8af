// The in-memory application package: value records, immutable once read.
// Segment data read from a file shares the buffer the message was read into
// (kept alive by the records that view it); everything else is owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_package/inline_vector.hpp"
#include "tav_package/package_error.hpp"
#include "tav_package/profile.hpp"
#include "tav_package/shared_bytes.hpp"

namespace tav_package {

// The header every package must declare: the schema version and target
// this reader reads, and the tile memory window.
inline constexpr std::uint32_t SCHEMA_VERSION = 5;
inline constexpr std::string_view PACKAGE_TARGET = "tav21";
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9c000;
inline constexpr std::uint32_t TILE_MEMORY_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  SharedBytes data;
  std::uint32_t flags = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// A tile's segments, held in place up to two (the code and data segments
// most tiles have).
using SegmentList = InlineVector<Segment, 2>;

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  SegmentList segments;
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;

  // Bytes the tensor spans: the largest file_offset + size over its slices
  // (0 without slices); Invalid when one of those sums overflows 64 bits.
  [[nodiscard]] std::expected<std::uint64_t, PackageError> byte_len() const;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;
  friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

struct DebugRegion {
  std::uint32_t physical_tile = 0;  // NO_TILE: tied to no tile
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string name;
  friend bool operator==(const DebugRegion&, const DebugRegion&) = default;

  static constexpr std::uint32_t NO_TILE = 0xffffffff;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

// Checks one direction's batch ends of a host call against its slice count
// (`direction` is "input" or "output").
[[nodiscard]] std::expected<void, PackageError> validate_host_batch_ends(
    std::string_view call_name, std::string_view direction, std::span<const std::uint32_t> ends,
    std::size_t slice_count);

// The host exchange rules of Application::validate (page table, startup
// protocol, calls) applied to a HostExchange alone; the host session checks
// the exchange it is given with them.
[[nodiscard]] std::expected<void, PackageError> validate_host_exchange(
    const HostExchange& exchange);

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;
  friend bool operator==(const Application&, const Application&) = default;

  // Reads and validates one package from the open file descriptor `fd`,
  // which it takes over and closes on every path. Reads exactly the message
  // (segment table, then the segments it declares) and nothing after it, so
  // a stream returns as soon as the message is complete. Segment data views
  // the buffer the message was read into.
  [[nodiscard]] static std::expected<Application, PackageError> read(int fd);
  // The same over bytes already in memory (the file's bytes). The message is
  // copied: the result keeps no reference to `file`.
  [[nodiscard]] static std::expected<Application, PackageError> read(
      std::span<const std::byte> file);

  [[nodiscard]] std::expected<void, PackageError> validate() const;

  // The contiguous program image of one tile (by physical tile number).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      std::uint32_t physical_tile) const;
};

}  // namespace tav_package
