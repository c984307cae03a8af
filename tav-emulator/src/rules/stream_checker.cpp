// The rule checker fed from a stream: the card's side of it followed from
// the host's commands and the card's recorded answers.
#include "tav_emulator/stream_checker.hpp"

#include <algorithm>

#include "../loader/protocol.hpp"
#include "tav_emulator/requests.hpp"

namespace tav_emulator {
namespace {

using namespace loader;

// Mask of the tile-count field in its place within the control word, used to tell a tile
// initialisation from other control writes.
constexpr std::uint32_t TILE_BITS = TILE_FIELD_MASK << TILE_FIELD_SHIFT;

}  // namespace

std::optional<std::uint64_t> StreamChecker::Followed::attached_size(std::uint32_t slot) const {
  const auto found = buffers.find(slot);
  if (found == buffers.end()) return std::nullopt;
  return found->second.size;
}

// Each batch counts as a full SLOTS tiles, so a partly filled last batch still completes the load.
bool StreamChecker::Followed::all_tiles_received() const { return batches * SLOTS >= tiles; }

StreamChecker::StreamChecker() : rules_(true) {}

void StreamChecker::opened(int fd) { open_.insert(fd); }

// Only the first of nested mappings tells the rules that configuration began, and the count never
// drops below zero on extra unmaps.
void StreamChecker::mapped() {
  if (mappings_++ == 0) rules_.mapped();
}

void StreamChecker::unmapped() {
  if (mappings_ > 0) --mappings_;
}

void StreamChecker::closed(int fd) {
  // Descriptors never opened, or already closed, are ignored. The rules are told before the fd's
  // buffers are dropped, so closing() still sees its attachments.
  if (open_.erase(fd) == 0) return;
  rules_.closing(card_, fd);
  std::erase_if(card_.buffers, [fd](const auto& buffer) { return buffer.second.fd == fd; });
}

void StreamChecker::request(int fd, unsigned long number, std::uint64_t argument,
                            const RequestRecord& record, int error) {
  // Order of checks: the rules judge the request, unknown numbers stop there, then the handle
  // order and record are checked. Only a request the driver answered without error updates the
  // followed buffers.
  if (!open_.contains(fd)) return;
  if (rules_.request(card_, number, argument) != 0 || !request_name(number)) return;
  if (rules_.handle_order(card_, fd, number) != 0 ||
      rules_.request_record(card_, number, record) != 0 || error != 0) {
    return;
  }
  // What the kernel driver did, as it answered.
  if (const auto* attach = std::get_if<AttachBufferRecord>(&record);
      attach != nullptr && number == REQ_ATTACH_BUFFER) {
    card_.buffers[attach->index] = {attach->size, fd};
  } else if (number == REQ_DETACH_BUFFER) {
    const auto found = card_.buffers.find(static_cast<std::uint32_t>(argument));
    // A detach removes the slot only when the same descriptor attached it.
    if (found != card_.buffers.end() && found->second.fd == fd) card_.buffers.erase(found);
  } else if (number == REQ_DETACH_ALL_BUFFERS) {
    std::erase_if(card_.buffers, [fd](const auto& buffer) { return buffer.second.fd == fd; });
  }
}

void StreamChecker::read(std::uint64_t at, std::uint32_t value, std::uint64_t times) {
  if (times == 0) return;
  // register_access turns the address into a register offset and returns nullopt for an access it
  // rejects.
  const std::optional<std::uint32_t> offset = rules_.register_access(card_, "load", mappings_ > 0,
                                                                     at, 0);
  if (!offset) return;
  // The autoloader shows its operation done by clearing the busy bit: tile
  // memory is initialised and a load begins.
  if (*offset == CONTROL && card_.initialising && (value & BUSY) == 0) {
    // After a tile-initialising write, the first CONTROL read with BUSY clear starts a load with
    // the tile count taken from that write and no batches yet.
    card_.phase = CheckedCard::LoadPhase::Receiving;
    card_.tiles = *std::exchange(card_.initialising, std::nullopt);
    card_.batches = 0;
  }
  rules_.register_reads(card_, *offset, value, times);
}

void StreamChecker::write(std::uint64_t at, std::uint32_t value,
                          std::span<const std::uint8_t> table) {
  const std::optional<std::uint32_t> offset = rules_.register_access(card_, "store", mappings_ > 0,
                                                                     at, 0);
  if (!offset) return;
  rules_.register_write(card_, *offset, value);
  if (*offset == CONTROL) {
    // A CONTROL write with BUSY set, and no bits beyond the tile field, tile command and load
    // pointer, is a tile initialisation. Its field holds the count minus one, so a field of 3
    // means 4 tiles. A write of 0 cancels a pending initialisation.
    const bool tiles = (value & BUSY) != 0 &&
                       (value & ~(TILE_BITS | TILE_COMMAND | LOAD_POINTER_MASK)) == 0;
    if (value == 0) {
      card_.initialising.reset();
    } else if (tiles) {
      card_.initialising = ((value >> TILE_FIELD_SHIFT) & TILE_FIELD_MASK) + 1;
    }
  }
  if (*offset == MARK_REGISTER) load_mark(value, table);
}

void StreamChecker::load_mark(std::uint32_t value, std::span<const std::uint8_t> table) {
  // Any nonzero mark in Executing ends the load. In Receiving, only a mark of exactly 1 is
  // checked, and only once the transport checks pass.
  if ((value & 0xFFFF) == 0 || card_.faulted()) return;
  switch (card_.phase) {
    case CheckedCard::LoadPhase::Idle:
    case CheckedCard::LoadPhase::Done:
      return;
    case CheckedCard::LoadPhase::Executing:
      card_.phase = CheckedCard::LoadPhase::Done;
      return;
    case CheckedCard::LoadPhase::Receiving:
      break;
  }
  if ((value & 0xFFFF) != 1 || !rules_.transport_read(card_)) return;
  if (table.size() < SLOT_TABLE_BYTES) return;  // nothing the card read was kept
  table = table.first(SLOT_TABLE_BYTES);
  // A table of all 0xFF bytes is the execute mark: the phase moves to Executing and no batch is
  // counted.
  if (std::all_of(table.begin(), table.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    card_.phase = CheckedCard::LoadPhase::Executing;
    return;
  }
  // A batch is counted only after its table passes ImageFrames.
  if (!rules_.batch_table(card_, std::as_bytes(table))) return;
  ++card_.batches;
}

}  // namespace tav_emulator
