// The rule checker fed from a stream: the card's side of it followed from
// the host's commands and the card's recorded answers.
#include "tav_rules/stream_checker.hpp"

#include <algorithm>

#include "tav_driver/loader_registers.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_driver/transport.hpp"
#include "tav_rules/kernel_request.hpp"

namespace tav_rules {
namespace {

using tav_driver::AUTOLOADER_BUSY;
using tav_driver::AUTOLOADER_CONTROL;
using tav_driver::AUTOLOADER_LOAD_POINTER_MASK;
using tav_driver::AUTOLOADER_TILE_COMMAND;
using tav_driver::AUTOLOADER_TILE_COUNT_MASK;
using tav_driver::AUTOLOADER_TILE_COUNT_SHIFT;

// The tile-count field shifted into its place in the control word. A control write counts as a
// tile initialisation only when its busy bit is set and it has no bit outside this field, the tile
// command and the load-pointer mask.
constexpr std::uint32_t TILE_BITS = AUTOLOADER_TILE_COUNT_MASK << AUTOLOADER_TILE_COUNT_SHIFT;

}  // namespace

std::optional<std::uint64_t> StreamChecker::Followed::attached_size(std::uint32_t slot) const {
  const auto found = buffers.find(slot);
  if (found == buffers.end()) return std::nullopt;
  return found->second.size;
}

// Each acknowledged batch stands for TILES_PER_BATCH tiles. If that were 4 and 10 tiles were
// expected, three batches (12) would be enough and two (8) would not.
bool StreamChecker::Followed::all_tiles_received() const { return batches * tav_driver::TILES_PER_BATCH >= tiles; }

StreamChecker::StreamChecker(std::uint64_t page_size) : rules_(true, page_size) {}

void StreamChecker::opened(int fd) { open_.insert(fd); }

void StreamChecker::mapped() {
  // Only the first live mapping is reported to the rules; each later mapping only raises the
  // count.
  if (mappings_++ == 0) rules_.mapped();
}

void StreamChecker::unmapped() {
  // The count stops at zero, so an unmap with no matching map cannot wrap it round.
  if (mappings_ > 0) --mappings_;
}

void StreamChecker::closed(int fd) {
  // A close on a descriptor never seen opening is ignored. The rules judge the close before that
  // descriptor's buffers are forgotten, so they still see those buffers attached.
  if (open_.erase(fd) == 0) return;
  rules_.closing(card_, fd);
  std::erase_if(card_.buffers, [fd](const auto& buffer) { return buffer.second.fd == fd; });
}

void StreamChecker::request(int fd, unsigned long number, std::uint64_t argument,
                            std::span<const std::uint8_t> sent, int error) {
  if (!open_.contains(fd)) return;
  // The recording shows the card's answer; a refusal the card was told to
  // make is among the answers, not judged apart.
  RequestRecord record;
  // The refusal source always answers 0, because the card's own answer arrives as `error`. The
  // decoder turns the sent bytes into `record`.
  const int refused = judge_request(
      rules_, card_, KernelRequest{.fd = fd, .number = number, .argument = argument},
      [] { return 0; }, [&] { return decode_request_record(number, sent); }, record);
  // The followed buffers change only for a request that the rules accepted and the card answered
  // without error.
  if (refused != 0 || error != 0) return;
  // What the kernel driver did, as it answered.
  if (const auto* attach = std::get_if<AttachBufferRecord>(&record);
      attach != nullptr && number == tav_driver::REQUEST_ATTACH_BUFFER) {
    // The slot is recorded with its size and owning descriptor, replacing any entry already at
    // that index.
    card_.buffers[attach->index] = {attach->size, fd};
  } else if (number == tav_driver::REQUEST_DETACH_BUFFER) {
    const auto found = card_.buffers.find(static_cast<std::uint32_t>(argument));
    // The argument is the slot. The entry is removed only when it was attached through this same
    // descriptor.
    if (found != card_.buffers.end() && found->second.fd == fd) card_.buffers.erase(found);
  } else if (number == tav_driver::REQUEST_DETACH_ALL_BUFFERS) {
    // Only this descriptor's buffers are dropped; those of other descriptors stay attached.
    std::erase_if(card_.buffers, [fd](const auto& buffer) { return buffer.second.fd == fd; });
  }
}

void StreamChecker::read(std::uint64_t at, std::uint32_t value, std::uint64_t times) {
  if (times == 0) return;
  // The access is resolved to a register offset, given whether any mapping is live; nullopt ends
  // the handling here.
  const std::optional<std::uint32_t> offset = rules_.register_access(card_, "load", mappings_ > 0,
                                                                     at, 0);
  if (!offset) return;
  // The autoloader shows its operation done by clearing the busy bit: tile
  // memory is initialised and a load begins.
  if (*offset == AUTOLOADER_CONTROL && card_.initialising && (value & AUTOLOADER_BUSY) == 0) {
    card_.phase = CheckedCard::LoadPhase::Receiving;
    card_.tiles = *std::exchange(card_.initialising, std::nullopt);
    card_.batches = 0;
  }
  // The reads reach the rules after the phase change, so they already see Receiving.
  rules_.register_reads(card_, *offset, value, times);
}

void StreamChecker::write(std::uint64_t at, std::uint32_t value,
                          std::span<const std::uint8_t> table) {
  const std::optional<std::uint32_t> offset = rules_.register_access(card_, "store", mappings_ > 0,
                                                                     at, 0);
  if (!offset) return;
  rules_.register_write(card_, *offset, value);
  if (*offset == AUTOLOADER_CONTROL) {
    const bool tiles = (value & AUTOLOADER_BUSY) != 0 &&
                       (value & ~(TILE_BITS | AUTOLOADER_TILE_COMMAND | AUTOLOADER_LOAD_POINTER_MASK)) == 0;
    // A zero write cancels any pending initialisation.
    if (value == 0) {
      card_.initialising.reset();
    } else if (tiles) {
      // The field holds the tile count minus one: a field of 0 means one tile, and 3 means four.
      card_.initialising = ((value >> AUTOLOADER_TILE_COUNT_SHIFT) & AUTOLOADER_TILE_COUNT_MASK) + 1;
    }
  }
  if (*offset == tav_driver::HSP_SYNC_CONTROL_A) load_mark(value, table);
}

void StreamChecker::load_mark(std::uint32_t value, std::span<const std::uint8_t> table) {
  // A mark whose low 16 bits are zero marks nothing. A faulted card is followed no further.
  if ((value & 0xFFFF) == 0 || card_.faulted()) return;
  switch (card_.phase) {
    case CheckedCard::LoadPhase::Idle:
    case CheckedCard::LoadPhase::Done:
      return;
    case CheckedCard::LoadPhase::Executing:
      // After the sentinel table, the next mark ends the load.
      card_.phase = CheckedCard::LoadPhase::Done;
      return;
    case CheckedCard::LoadPhase::Receiving:
      break;
  }
  // Only a mark of 1 whose transport read the rules accept can deliver a batch table.
  if ((value & 0xFFFF) != 1 || !rules_.transport_read(card_)) return;
  if (table.size() < tav_driver::SLOT_TABLE_SIZE) return;  // nothing the card read was kept
  // Only the table's leading SLOT_TABLE_SIZE bytes are judged.
  table = table.first(tav_driver::SLOT_TABLE_SIZE);
  // The sentinel table ends receiving without counting as a batch.
  if (tav_driver::is_sentinel_table(table)) {
    card_.phase = CheckedCard::LoadPhase::Executing;
    return;
  }
  // A table the rules reject is not counted.
  if (!rules_.batch_table(card_, std::as_bytes(table))) return;
  ++card_.batches;
}

}  // namespace tav_rules
