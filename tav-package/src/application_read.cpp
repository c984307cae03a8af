// Application::read: the package's message, once its words are read, decoded
// into a validated Application whose segment data keeps the words.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "framing.hpp"
#include "message_read.hpp"
#include "profile_list_direct.hpp"
#include "reader.hpp"
#include "tav_log/log.hpp"
#include "tav_log/span.hpp"
#include "tav_os/unique_fd.hpp"
#include "tile_list_direct.hpp"

namespace tav_package {
namespace {

constexpr unsigned NESTING_LIMIT = 64;
// Every object of a well-formed package is visited once, so the traversal
// stays below the message's own size; this multiple leaves ample room while
// bounding what a message whose pointers all share one large object can cost.
// It follows the message, never what comes after it in the file.
constexpr std::uint64_t TRAVERSAL_WORDS_PER_MESSAGE_WORD = 8;

const char* const OUT_OF_MEMORY = "out of memory while reading the package";

// The general decoder's part: the header, then every list not already read
// directly (`tiles`, `plans`), with `traversal_words` to spend.
[[nodiscard]] std::expected<Application, PackageError> decode_rest(
    kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments, const KeptMessage& kept,
    std::uint64_t traversal_words, std::optional<std::vector<TileImage>> tiles,
    std::optional<std::vector<TileProfilePlan>> plans) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_words;
  options.nestingLimit = NESTING_LIMIT;
  capnp::SegmentArrayMessageReader message(segments, options);
  schema::Application::Reader root = message.getRoot<schema::Application>();

  const auto incompatible = [] { return PackageError::invalid("incompatible package header"); };
  if (root.getSchemaVersion() != SCHEMA_VERSION) return std::unexpected(incompatible());
  auto target = read_text(root.getTarget());
  if (!target) return std::unexpected(target.error());
  if (*target != PACKAGE_TARGET) return std::unexpected(incompatible());
  if (root.getTileMemoryBase() != TILE_MEMORY_BASE) return std::unexpected(incompatible());
  if (root.getTileMemorySize() != TILE_MEMORY_SIZE) return std::unexpected(incompatible());
  return read_application(root, kept, std::move(tiles), std::move(plans));
}

// decode_rest where only a message read whole counts: any failure, reported
// or thrown, gives nullopt.
[[nodiscard]] std::optional<Application> decode_whole(
    kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments, const KeptMessage& kept,
    std::uint64_t traversal_words, std::optional<std::vector<TileImage>> tiles,
    std::optional<std::vector<TileProfilePlan>> plans) {
  try {
    auto app = decode_rest(segments, kept, traversal_words, std::move(tiles), std::move(plans));
    if (!app) return std::nullopt;
    return std::move(*app);
  } catch (const kj::Exception&) {
    return std::nullopt;
  }
}

[[nodiscard]] std::expected<Application, PackageError> decode(const KeptMessage& kept,
                                                              const DecodeOptions& how) {
  const auto* words = reinterpret_cast<const capnp::word*>(kept.bytes.data());
  auto framing = parse_framing(words, kept.bytes.size());
  if (!framing) return std::unexpected(PackageError(framing.error()));
  const auto segments = framing->segments.asPtr();

  const std::uint64_t traversal_words =
      how.traversal_words != 0 ? how.traversal_words
                               : TRAVERSAL_WORDS_PER_MESSAGE_WORD * framing->message_words;
  // The tile list is read directly where it can be; its words then count
  // against the general decoder's budget as if it had read them itself.
  std::optional<DirectTiles> direct;
  if (how.direct_tiles) direct = read_tiles_direct(framing->segments, traversal_words, kept);
  std::optional<std::vector<TileImage>> tiles;
  if (direct) tiles = std::move(direct->tiles);
  const std::uint64_t left = traversal_words - (direct ? direct->charged_words : 0);

  // The profile plans come after lists the general decoder has yet to
  // charge, so where its budget would run out cannot be known beforehand.
  // They are read directly all the same, and the general decoder reads the
  // rest with what the plans leave. A message it reads whole within that
  // has been read exactly as in stored order; for any other, the order
  // decides which fault is the first, so it is read again in that order.
  std::optional<DirectProfiles> plans;
  if (how.direct_profiles) plans = read_profiles_direct(framing->segments, left);
  if (plans) {
    auto app = decode_whole(segments, kept, left - plans->charged_words, std::move(tiles),
                            std::move(plans->plans));
    if (app) return std::move(*app);
    DecodeOptions in_order = how;
    in_order.direct_profiles = false;
    return decode(kept, in_order);
  }
  return decode_rest(segments, kept, left, std::move(tiles), std::nullopt);
}

// Cap'n Proto throws from the reader and from every accessor, and the
// allocations throw when memory runs out; all of it runs here so that
// nothing escapes as an exception. The buffer is shared from here on: the
// records' segment data views it, and it is released with the last of them
// (at once when the read fails).
template <typename ReadMessage>
[[nodiscard]] std::expected<Application, PackageError> decode_guarded(ReadMessage read_message,
                                                                      const DecodeOptions& how) {
  try {
    auto message = read_message();
    if (!message) return std::unexpected(PackageError(message.error()));
    const std::size_t held = message->held;
    std::shared_ptr<const capnp::word[]> words(std::move(message->words));
    const KeptMessage kept{words, {reinterpret_cast<const std::uint8_t*>(words.get()), held}};
    return decode(kept, how);
  } catch (const kj::Exception& e) {
    return std::unexpected(CapnpError{e.getDescription().cStr()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(CapnpError{OUT_OF_MEMORY});
  }
}

[[nodiscard]] std::expected<Application, PackageError> finish(
    std::expected<Application, PackageError> app) {
  if (!app) return app;
  tav_log::Span span = TAV_SPAN("tav_package", "validate package");
  if (auto ok = app->validate(); !ok) return span.end(std::unexpected(ok.error()));
  span.end();
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "application package read",
                tav_log::number("tiles", app->tiles.size()),
                tav_log::display("compiler", app->compiler_version));
  return app;
}

[[nodiscard]] std::expected<Application, PackageError> read_file_descriptor(int fd) {
  const tav_os::UniqueFd owned(fd);
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "reading application package");
  return finish(decode_guarded([fd] { return read_message(fd); }, DecodeOptions{}));
}

[[nodiscard]] std::expected<Application, PackageError> read_bytes(std::span<const std::byte> file) {
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "reading application package");
  return finish(decode_bytes(file, DecodeOptions{}));
}

}  // namespace

std::expected<Application, PackageError> decode_bytes(std::span<const std::byte> file,
                                                      const DecodeOptions& how) {
  return decode_guarded([file] { return copy_message(file); }, how);
}

std::expected<Application, PackageError> Application::read(int fd) {
  tav_log::Span span = TAV_SPAN("tav_package", "read package");
  return span.end(read_file_descriptor(fd));
}

std::expected<Application, PackageError> Application::read(std::span<const std::byte> file) {
  tav_log::Span span =
      TAV_SPAN("tav_package", "read package", tav_log::number("bytes", file.size()));
  return span.end(read_bytes(file));
}

}  // namespace tav_package
