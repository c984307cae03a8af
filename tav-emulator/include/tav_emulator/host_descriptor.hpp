// The host exchange descriptor: the application's host exchange layout as a
// compiler leaves it in a tile image, so the emulated card learns from what
// it was loaded with which calls exist and how their data moves. Byte layout
// in README-host-descriptor.md; every field is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_package/application.hpp"

namespace tav_emulator {

inline constexpr std::array<std::uint8_t, 8> HOST_DESCRIPTOR_MAGIC = {'T', 'A', 'V', 'H',
                                                                      'O', 'S', 'T', 'X'};
inline constexpr std::uint32_t HOST_DESCRIPTOR_VERSION = 1;
inline constexpr std::size_t HOST_DESCRIPTOR_HEADER_SIZE = 32;
// The descriptor starts at a tile address that is a multiple of this.
inline constexpr std::uint32_t HOST_DESCRIPTOR_ALIGNMENT = 16;

// The descriptor's bytes for `exchange`: its command page and offset and
// every call (name, command, phases, slices, batch ends). Pages and the
// attach order are the host's business and are not carried.
std::vector<std::uint8_t> encode_host_descriptor(const tav_package::HostExchange& exchange);

// Decodes a descriptor that starts at the first byte of `bytes` (trailing
// bytes are ignored). The result has the calls, command page and offset;
// its pages and attach order are empty. An error names what is wrong.
[[nodiscard]] std::expected<tav_package::HostExchange, std::string> decode_host_descriptor(
    std::span<const std::uint8_t> bytes);

// Whether `bytes` begin with a well-formed descriptor header (magic,
// version, header size) whose body fits in `bytes` and matches its checksum.
bool is_host_descriptor(std::span<const std::uint8_t> bytes);

// The first descriptor in a tile's memory image whose byte 0 is at tile
// address `base`, searching every HOST_DESCRIPTOR_ALIGNMENT-aligned tile
// address; nullopt when there is none.
struct FoundHostDescriptor {
  std::uint32_t address = 0;
  std::expected<tav_package::HostExchange, std::string> exchange;
};
std::optional<FoundHostDescriptor> find_host_descriptor(std::span<const std::uint8_t> memory,
                                                        std::uint32_t base);

// Where place_host_exchange_descriptor put the descriptor.
struct HostDescriptorPlacement {
  std::uint32_t physical_tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  friend bool operator==(const HostDescriptorPlacement&, const HostDescriptorPlacement&) = default;
};

// Adds the descriptor of `app.host_exchange` to the last tile of `app`, at
// the first aligned address after the tile's highest segment end, by
// growing that segment (its zero tail becomes explicit zeros; a tile without
// segments gets one). Fails, changing nothing, when the application has no
// tiles or the descriptor would end beyond the last address a loaded tile
// image may reach.
[[nodiscard]] std::expected<HostDescriptorPlacement, std::string> place_host_exchange_descriptor(
    tav_package::Application& app);

}  // namespace tav_emulator
