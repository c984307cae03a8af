// Internal readers that turn the package message into the records: texts and
// lists are copied, segment data views the kept message buffer. They take
// generated schema types, so they stay inside the library (and its tests).
// Cap'n Proto reports pointer faults by throwing kj::Exception from the
// accessors; callers run these inside the conversion of Application::read.
#pragma once

#include <capnp/blob.h>
#include <capnp/list.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/application.capnp.h"
#include "schema/profile.capnp.h"
#include "tav_os/utf8.hpp"
#include "tav_package/application.hpp"
#include "tav_package/package_error.hpp"
#include "tav_package/profile.hpp"

namespace tav_package {

// The buffer a message was read into, shared with the records that view it.
struct KeptMessage {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;

  // `data` as a view of the kept buffer; bytes that lie anywhere else (a
  // schema default) are copied.
  SharedBytes share(capnp::Data::Reader data) const;
};

// A text field as an owned string, checked to be UTF-8.
[[nodiscard]] std::expected<std::string, PackageError> read_text(capnp::Text::Reader text);
// The same for text already taken from the words.
[[nodiscard]] std::expected<std::string, PackageError> checked_text(std::string_view text);

[[nodiscard]] std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader input, const KeptMessage& message);
[[nodiscard]] std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader input);
[[nodiscard]] std::expected<HostExchange, PackageError> read_host_exchange(
    schema::HostExchange::Reader input);
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader input);
[[nodiscard]] std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader input);

// The decoded root; header fields already checked. `tiles` and `plans`, when
// given, are the tile list and the profile plans already read (directly from
// the words).
[[nodiscard]] std::expected<Application, PackageError> read_application(
    schema::Application::Reader root, const KeptMessage& message,
    std::optional<std::vector<TileImage>> tiles, std::optional<std::vector<TileProfilePlan>> plans);

// How a message is decoded; the defaults are Application::read's.
struct DecodeOptions {
  bool direct_tiles = true;           // false: the tile list through the general decoder too
  bool direct_profiles = true;        // false: the profile plans through the general decoder too
  std::uint64_t traversal_words = 0;  // 0: a multiple of the message's size
};

// The message at the start of `file` decoded into records (not validated).
[[nodiscard]] std::expected<Application, PackageError> decode_bytes(std::span<const std::byte> file,
                                                                    const DecodeOptions& how);

template <>
std::expected<ProfileStep, PackageError> ProfileStep::read(schema::ProfileStep::Reader step);

}  // namespace tav_package
