// The emulated hardware autoloader: the streamed prefix, the zone and
// control commands, the busy bit and tile memory initialisation.
#include <fmt/format.h>

#include "protocol.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/timeline.hpp"

namespace tav_emulator {

using namespace loader;

// Value 0 resets the autoloader; any other value must carry BUSY and is either the prefix command
// or tile memory initialisation. Both check the zone against the streamed size: after a 2 KiB
// prefix, kib is 2, so the prefix command needs zone PREFIX_ZONE | 0x800 and the tile command
// needs TILE_ZONE | 2.
void LoaderModel::autoloader_control(Card& card, std::uint32_t value) {
  if (value == 0) {
    // A reset: whatever ran is abandoned and a new prefix may be streamed.
    running_.reset();
    streaming_ = true;
    prefix_words_.clear();
    words_since_status_read_ = 0;
    zone_.reset();
    prefix_loaded_ = false;
    return;
  }
  // While an operation runs, only a reset is accepted, and it abandons the running operation.
  if (running_) {
    card.fault(fmt::format("autoloader: command 0x{:x} while an operation is running", value));
    return;
  }
  if ((value & BUSY) == 0) {
    card.fault(fmt::format("autoloader: unknown command 0x{:x}", value));
    return;
  }
  const std::size_t words = prefix_words_.size();
  const std::uint32_t kib = static_cast<std::uint32_t>(words / WORDS_PER_KIB);
  const std::uint32_t load_pointer = value & LOAD_POINTER_MASK;
  // This is the index of the last streamed word, masked to the pointer field. With no words
  // streamed it is 0.
  const std::uint32_t expected_pointer =
      static_cast<std::uint32_t>((words == 0 ? 0 : words - 1) & LOAD_POINTER_MASK);
  // An unset zone reads as 0 here only for the messages; both checks below fault on an unset zone
  // first.
  const std::uint32_t zone = zone_.value_or(0);

  // The prefix command is exactly PREFIX_COMMAND plus the pointer bits, with nothing else set.
  if ((value & ~LOAD_POINTER_MASK) == PREFIX_COMMAND) {
    if (!streaming_ || words == 0 || words % WORDS_PER_KIB != 0) {
      card.fault(fmt::format("autoloader: prefix of {} bytes is not 1 to 4 whole KiB", words * 4));
      return;
    }
    if (!zone_ || zone != (PREFIX_ZONE | kib << 10)) {
      card.fault(
          fmt::format("autoloader: zone 0x{:x} does not describe a {} KiB prefix", zone, kib));
      return;
    }
    if (load_pointer != expected_pointer) {
      card.fault(fmt::format("autoloader: load pointer 0x{:x} for a prefix of {} words",
                             load_pointer, words));
      return;
    }
    // Ending the stream makes any further data word fault until the next reset.
    streaming_ = false;
    // BUSY stays set until finish_operation clears it; the operation's end time is fixed now, from
    // autoloader_delay.
    running_ = Operation{.tiles = false,
                         .done_at = card.clock().now() + options_.autoloader_delay,
                         .started_at = card.clock().now()};
    return;
  }

  const std::uint32_t tile_bits = TILE_FIELD_MASK << TILE_FIELD_SHIFT;
  // Tile initialisation may set only the tile field, TILE_COMMAND and the pointer bits; any other
  // bit makes the command unknown.
  if ((value & ~(tile_bits | TILE_COMMAND | LOAD_POINTER_MASK)) != 0) {
    card.fault(fmt::format("autoloader: unknown command 0x{:x}", value));
    return;
  }
  if (!prefix_loaded_) {
    card.fault("autoloader: tile memory initialisation without a loaded prefix");
    return;
  }
  if (!zone_ || zone != (TILE_ZONE | kib)) {
    card.fault(
        fmt::format("autoloader: zone 0x{:x} does not describe tile memory after a {} KiB "
                    "prefix",
                    zone, kib));
    return;
  }
  if (load_pointer != expected_pointer) {
    card.fault(fmt::format("autoloader: load pointer 0x{:x} for a prefix of {} words", load_pointer,
                           words));
    return;
  }
  running_ = Operation{.tiles = true,
                       .tile_count = ((value >> TILE_FIELD_SHIFT) & TILE_FIELD_MASK) + 1,
                       .done_at = card.clock().now() + options_.autoloader_delay,
                       .started_at = card.clock().now()};
}

void LoaderModel::autoloader_data(Card& card, std::uint32_t value) {
  if (!streaming_) {
    card.fault("autoloader: prefix data without a reset of the control register");
    return;
  }
  // The size cap is checked before the FIFO count, so a word over the cap is reported as an
  // overlong prefix.
  if (prefix_words_.size() == MAX_PREFIX_WORDS) {
    card.fault("autoloader: prefix longer than 4096 bytes");
    return;
  }
  // The word that goes past FIFO_WORDS faults and is not stored; in the code here, only a control
  // reset clears the count.
  if (++words_since_status_read_ > FIFO_WORDS) {
    card.fault(
        fmt::format("autoloader: prefix FIFO overrun, more than {} words without a status "
                    "read",
                    FIFO_WORDS));
    return;
  }
  prefix_words_.push_back(value);
}

void LoaderModel::finish_operation(Card& card) {
  if (!running_) return;
  // Taking a copy and clearing running_ before the side effects leaves no operation pending, even
  // if the tile writes below fault.
  const Operation operation = *running_;
  running_.reset();
  ++autoloader_operations_;
  card.set_reg(CONTROL, card.reg(CONTROL) & ~BUSY);
  timeline::autoloader_busy(card.trace_process(), operation.tiles, operation.tile_count,
                            operation.started_at, card.clock().now());
  if (!operation.tiles) {
    prefix_loaded_ = true;
    return;
  }
  // Tile memory is initialised afresh: a new load begins.
  bootloader_.clear();
  // Words become bytes low byte first: 0x44332211 gives 11 22 33 44.
  bootloader_.reserve(prefix_words_.size() * 4);
  for (const std::uint32_t word : prefix_words_) {
    for (int shift = 0; shift < 32; shift += 8) {
      bootloader_.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  initialized_tiles_ = operation.tile_count;
  phase_ = Phase::Receiving;
  batches_ = 0;
  tile_order_.clear();
  frames_.clear();
  final_mark_.reset();
  memory_.clear();
  // Only with keep_tile_memory is the bootloader stored at BOOTLOADER_ADDRESS on each initialised
  // tile. The first failed write faults and stops, and tiles written before it keep their copy.
  if (options_.keep_tile_memory) {
    for (std::uint32_t tile = 0; tile < operation.tile_count; ++tile) {
      if (auto written = memory_.write(tile, BOOTLOADER_ADDRESS, bootloader_); !written) {
        card.fault(fmt::format("tile memory: {}", written.error().reason));
        return;
      }
    }
  }
}

}  // namespace tav_emulator
