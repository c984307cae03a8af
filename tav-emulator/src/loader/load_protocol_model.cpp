// The bootloader's side of the load protocol on HSP register 0x302C: each
// batch read from the transport (attached as buffer 0) and checked, the
// images written into tile memory, then the sentinel, the execute mark and
// the final mark.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "protocol.hpp"
#include "tav_driver/little_endian.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/timeline.hpp"
#include "tav_log/span.hpp"

namespace tav_emulator {

using namespace loader;
namespace le = tav_driver::le;

namespace {

// Whether every byte is `value` (0 or 0xFF); compared a block at a time
// because the card checks tens of megabytes per batch.
bool all_bytes(std::span<const std::byte> bytes, std::uint8_t value) {
  // The two reference blocks are built once and shared by every call. Each memcmp compares at most
  // BLOCK bytes, so a 10000-byte span is compared as 4096, 4096 and then 1808 bytes.
  static constexpr std::size_t BLOCK = 4096;
  static const std::vector<std::byte> zeros(BLOCK, std::byte{0x00});
  static const std::vector<std::byte> ones(BLOCK, std::byte{0xFF});
  const std::byte* reference = value == 0 ? zeros.data() : ones.data();
  // A value other than 0 or 0xFF has no reference block, so it takes a byte-by-byte scan instead.
  if (value != 0 && value != 0xFF) {
    return std::ranges::all_of(bytes,
                               [value](std::byte b) { return b == static_cast<std::byte>(value); });
  }
  // An empty span is all `value` and returns true. Each pass drops the bytes it has just compared.
  while (!bytes.empty()) {
    const std::size_t length = std::min(BLOCK, bytes.size());
    if (std::memcmp(bytes.data(), reference, length) != 0) return false;
    bytes = bytes.subspan(length);
  }
  return true;
}

}  // namespace

// Only the low 16 bits form the mark. A zero mark, or any mark on a faulted card, returns without
// completing the mark.
void LoaderModel::mark(Card& card, std::uint32_t value) {
  const std::uint32_t mark = value & 0xFFFF;
  if (mark == 0 || card.faulted()) return;
  switch (phase_) {
    case Phase::Idle:
    case Phase::Done:
      // Outside a load the register is an ordinary mark register.
      card.complete_mark(MARK_REGISTER);
      return;
    // While tiles are expected, only mark 1 is accepted, and each one reads exactly one batch.
    case Phase::Receiving:
      if (mark != 1) {
        card.fault(fmt::format("load protocol: mark {} while tile batches are expected", mark));
        return;
      }
      batch(card);
      return;
    // The first nonzero mark after the sentinel is kept as the final mark. Marks after that find
    // Done and are completed as plain marks.
    case Phase::Executing:
      final_mark_ = mark;
      phase_ = Phase::Done;
      card.complete_mark(MARK_REGISTER);
      return;
  }
}

void LoaderModel::batch(Card& card) {
  // The time is taken before the transport read, so the batch's span includes the read.
  const std::chrono::nanoseconds received_at = card.clock().now();
  // When the rules refuse the read, the function returns without completing the mark.
  if (!card.rules().transport_read(card)) return;
  // Only the header up to FRAMES_START is viewed here: the slot table and its padding. The frames
  // are viewed slot by slot later.
  const std::optional<std::span<const std::byte>> table =
      card.view_host(TRANSPORT_SLOT, 0, FRAMES_START);
  if (!table) return;

  // The sentinel test comes before the batch-table rules, because an all-0xFF table is not a
  // batch.
  if (transport_is_sentinel(card, *table)) {
    // transport_is_sentinel answers true even after faulting on a bad sentinel, so the fault is
    // checked before moving to Executing.
    if (card.faulted()) return;
    // Execution is accepted only once every initialised tile has arrived. For example, a sentinel
    // after 4 of 8 tiles faults.
    if (tile_order_.size() != initialized_tiles_) {
      card.fault(fmt::format("load protocol: execute sentinel after {} of {} tiles",
                             tile_order_.size(), initialized_tiles_));
      return;
    }
    phase_ = Phase::Executing;
    card.complete_mark(MARK_REGISTER);
    return;
  }
  if (!card.rules().batch_table(card, *table)) return;
  // A batch always fills all SLOTS tiles, so it must fit whole. With 8 initialised tiles, 6
  // received and 4 slots, it would reach 10 and faults.
  if (tile_order_.size() + SLOTS > initialized_tiles_) {
    card.fault(fmt::format("load protocol: batch {} goes beyond the {} initialised tiles", batches_,
                           initialized_tiles_));
    return;
  }
  // With checking on, the table layout and the rest of the transport are verified before any tile
  // is taken.
  if (options_.check_transport && !check_batch(card, *table)) return;
  // Frames are walked both to check them and to keep their payloads. A failing slot stops the
  // batch, but the slots before it stay recorded.
  if (options_.check_transport || options_.keep_tile_memory) {
    for (std::size_t slot = 0; slot < SLOTS; ++slot) {
      const std::uint32_t offset = le::u32(*table, slot_offset_at(slot));
      const std::uint32_t frames = le::u32(*table, slot_frames_at(slot));
      if (!receive_tile(card, slot, offset, frames)) return;
    }
  } else {
    // Only the handshake is followed: the tiles count as received.
    for (std::size_t slot = 0; slot < SLOTS; ++slot) tile_order_.push_back(0);
  }
  // The frame counts are read again only for the span. The sum is 64-bit, so adding SLOTS 32-bit
  // counts cannot wrap.
  if (tav_log::spans_enabled()) {
    std::uint64_t framed = 0;
    for (std::size_t slot = 0; slot < SLOTS; ++slot) {
      framed += le::u32(*table, slot_frames_at(slot));
    }
    timeline::batch_received(card.trace_process(), batches_, SLOTS, framed * FRAME_BYTES,
                             received_at, card.clock().now());
  }
  // batches_ is the number named in fault messages. It advances only once the whole batch has been
  // accepted.
  ++batches_;
  card.complete_mark(MARK_REGISTER);
}

// The slot table alone decides: all 0xFF means the sentinel. With checking on, the padding and
// everything after it must also be 0xFF, and on a fault this still returns true.
bool LoaderModel::transport_is_sentinel(Card& card, std::span<const std::byte> table) {
  if (!all_bytes(table.first(SLOT_TABLE_BYTES), 0xFF)) return false;
  if (options_.check_transport) {
    if (!all_bytes(table, 0xFF)) {
      card.fault("load protocol: sentinel slot table followed by bytes other than 0xFF");
      return true;
    }
    (void)check_rest_of_transport(card, FRAMES_START, 0xFF, "sentinel");
  }
  return true;
}

bool LoaderModel::check_batch(Card& card, std::span<const std::byte> table) {
  // The setup register must hold SETUP_VALUE at every checked batch, not only the first.
  if (card.reg(SETUP_REGISTER) != SETUP_VALUE) {
    card.fault(fmt::format("load protocol: batch {} with register 0x{:x} holding 0x{:x}", batches_,
                           SETUP_REGISTER, card.reg(SETUP_REGISTER)));
    return false;
  }
  // Slots must be packed back to back from FRAMES_START, in slot order. If slot 0 has 3 frames,
  // slot 1 must start at FRAMES_START + 3 * FRAME_BYTES.
  std::uint64_t cursor = FRAMES_START;
  for (std::size_t slot = 0; slot < SLOTS; ++slot) {
    const std::uint32_t offset = le::u32(table, slot_offset_at(slot));
    const std::uint32_t frames = le::u32(table, slot_frames_at(slot));
    if (offset != cursor) {
      card.fault(fmt::format("load protocol: batch {} slot {} starts at {}, expected {}", batches_,
                             slot, offset, cursor));
      return false;
    }
    if (frames == 0 || frames > MAX_FRAMES) {
      card.fault(fmt::format("load protocol: batch {} slot {} has {} frames (1 to {} accepted)",
                             batches_, slot, frames, MAX_FRAMES));
      return false;
    }
    // The cursor is 64-bit, so SLOTS * MAX_FRAMES * FRAME_BYTES cannot wrap it.
    cursor += std::uint64_t{frames} * FRAME_BYTES;
  }
  // The bytes between the slot table and FRAMES_START must be zero.
  if (!all_bytes(table.subspan(SLOT_TABLE_BYTES), 0)) {
    card.fault(fmt::format("load protocol: batch {} slot table is not followed by zeros up to {}",
                           batches_, FRAMES_START));
    return false;
  }
  // Past the last frame, the transport must be zero up to the end of the attachment.
  return check_rest_of_transport(card, cursor, 0, "batch");
}

bool LoaderModel::check_rest_of_transport(Card& card, std::uint64_t from, std::uint8_t expected,
                                          const char* what) {
  const Attachment* transport = card.attachment(TRANSPORT_SLOT);
  // With no attachment, a one-byte read is made only so that read_host reports it; the check then
  // fails.
  if (transport == nullptr) {
    // read_host reports it with its own reason.
    std::byte probe[1];
    (void)card.read_host(TRANSPORT_SLOT, from, probe);
    return false;
  }
  // A start at or beyond the attachment's size leaves nothing to check.
  if (from >= transport->size) return true;
  const std::optional<std::span<const std::byte>> rest =
      card.view_host(TRANSPORT_SLOT, from, static_cast<std::size_t>(transport->size - from));
  if (!rest) return false;
  // The fast check runs first. The scan for the first bad byte happens only on failure, to give
  // its absolute offset in the transport.
  if (!all_bytes(*rest, expected)) {
    const auto bad = std::find_if(rest->begin(), rest->end(), [expected](std::byte b) {
      return b != static_cast<std::byte>(expected);
    });
    card.fault(fmt::format("load protocol: {} transport byte {} is 0x{:02x}, expected 0x{:02x}",
                           what, from + static_cast<std::uint64_t>(bad - rest->begin()),
                           static_cast<unsigned>(*bad), expected));
    return false;
  }
  return true;
}

bool LoaderModel::receive_tile(Card& card, std::size_t slot, std::uint64_t offset,
                               std::uint32_t frames) {
  // Unchecked transports still must not make the card write outside tile
  // memory.
  if (frames == 0 || frames > MAX_FRAMES) {
    card.fault(fmt::format("load protocol: batch {} slot {} has {} frames (1 to {} accepted)",
                           batches_, slot, frames, MAX_FRAMES));
    return false;
  }
  // The view covers exactly this slot's frames. If the view fails, the tile is not taken.
  const std::optional<std::span<const std::byte>> viewed =
      card.view_host(TRANSPORT_SLOT, offset, std::size_t{frames} * FRAME_BYTES);
  if (!viewed) return false;
  const std::span<const std::byte> framed = *viewed;

  // The tile number comes from word 4 of frame 0. Without checking, it is used as it stands.
  const std::uint32_t tile = le::u32(framed, 4);
  if (options_.check_transport) {
    const auto fail = [&](std::uint32_t frame, std::string_view what) {
      card.fault(
          fmt::format("load protocol: batch {} slot {} frame {}: {}", batches_, slot, frame, what));
      return false;
    };
    // A tile number seen before is refused before any frame is walked.
    if (frames_.contains(tile)) return fail(0, fmt::format("tile {} was already loaded", tile));
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      const std::span<const std::byte> bytes = framed.subspan(frame * FRAME_BYTES, FRAME_BYTES);
      // Each frame starts with four words at bytes 0, 4, 8 and 12: index, tile, flags and a
      // reserved word.
      const std::uint32_t index = le::u32(bytes, 0);
      const std::uint32_t frame_tile = le::u32(bytes, 4);
      const std::uint32_t flags = le::u32(bytes, 8);
      const std::uint32_t reserved = le::u32(bytes, 12);
      // Only the last frame carries LAST_FRAME. With 3 frames, frame 2 expects LAST_FRAME, and
      // frames 0 and 1 expect 0.
      const std::uint32_t expected_flags = frame + 1 == frames ? LAST_FRAME : 0;
      if (index != frame) return fail(frame, fmt::format("index {}", index));
      if (frame_tile != tile) {
        return fail(frame, fmt::format("tile {} in a frame of tile {}", frame_tile, tile));
      }
      if (flags != expected_flags) {
        return fail(frame, fmt::format("flags 0x{:x}, expected 0x{:x}", flags, expected_flags));
      }
      if (reserved != 0) return fail(frame, fmt::format("reserved word 0x{:x}", reserved));
      if (!all_bytes(bytes.subspan(TRAILER_OFFSET, TRAILER_BYTES), 0xFF)) {
        return fail(frame, "trailer is not sixteen 0xFF bytes");
      }
    }
  }
  if (options_.keep_tile_memory) {
    // The payloads go straight from the frames into place; the zeros of an
    // image's gaps and tails cost no memory.
    const StridedBytes payloads{
        .first = reinterpret_cast<const std::uint8_t*>(framed.data()) + PAYLOAD_OFFSET,
        .length = PAYLOAD_BYTES,
        .stride = FRAME_BYTES,
        .count = frames};
    // Each frame's PAYLOAD_BYTES land back to back from IMAGE_ADDRESS, skipping the headers and
    // trailers in between.
    if (auto written = memory_.write_strided(tile, IMAGE_ADDRESS, payloads); !written) {
      card.fault(fmt::format("tile memory: {}", written.error().reason));
      return false;
    }
  }
  // A tile is recorded only after its checks and write succeed. tile_order_ keeps arrival order,
  // and its size is the received count used in batch.
  frames_[tile] = frames;
  tile_order_.push_back(tile);
  return true;
}

}  // namespace tav_emulator
