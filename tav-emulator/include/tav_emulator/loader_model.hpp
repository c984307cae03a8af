// The card's side of application loading: the hardware autoloader (prefix
// streaming, the two operations, tile memory initialisation with the
// bootloader) and the bootloader's load protocol on HSP register 0x302C
// (batches read from the transport attached as buffer 0, the 0xFF sentinel,
// the execute mark and the final mark). It keeps every tile's memory so
// tests can compare the card with the package. A protocol violation is a
// card fault with a reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_emulator/rules.hpp"
#include "tav_emulator/peripheral.hpp"
#include "tav_emulator/tile_memory.hpp"

namespace tav_emulator {

struct LoaderModelOptions {
  // How long an autoloader operation keeps its busy bit on the card's clock.
  std::chrono::nanoseconds autoloader_delay = std::chrono::microseconds(250);
  // Check the slot table, every frame and the rest of the transport on each
  // batch; off, the model only follows the handshake.
  bool check_transport = true;
  // Write the images into tile memory; off, nothing is stored.
  bool keep_tile_memory = true;
};

class LoaderModel final : public Peripheral {
 public:
  // Where the load protocol stands, as the rule checker asks it.
  using Phase = CheckedCard::LoadPhase;

  explicit LoaderModel(LoaderModelOptions options = {}) : options_(options) {}

  void set_options(const LoaderModelOptions& options) { options_ = options; }
  const LoaderModelOptions& options() const { return options_; }

  void on_added(Card& card) override;
  void on_store(Card& card, std::uint32_t offset, std::uint32_t value) override;
  void on_load(Card& card, std::uint32_t offset) override;
  void add_to_report(const Card& card, nlohmann::ordered_json& report) const override;

  // --- What the autoloader received.
  // The prefix words streamed since the last reset of the autoloader.
  const std::vector<std::uint32_t>& prefix_words() const { return prefix_words_; }
  // The bootloader the last tile initialisation placed on the tiles (the
  // prefix as bytes), and how many tiles it initialised (tiles 0 to n-1).
  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
  std::size_t initialized_tiles() const { return initialized_tiles_; }
  // Completed autoloader operations since the card was made.
  std::size_t autoloader_operations() const { return autoloader_operations_; }

  // --- What the load protocol received.
  Phase phase() const { return phase_; }
  std::size_t batches_received() const { return batches_; }
  // Physical tiles in the order their images arrived.
  const std::vector<std::uint32_t>& tiles_received() const { return tile_order_; }
  // Frames received for `tile` in the current load (0 when none).
  std::uint32_t frames_received(std::uint32_t tile) const;
  bool sentinel_seen() const { return phase_ == Phase::Executing || phase_ == Phase::Done; }
  std::optional<std::uint32_t> final_mark() const { return final_mark_; }

  // --- Tile memory: the bootloader at 0x4C000 on initialised tiles, each
  // received image from 0x4C010.
  std::vector<std::uint8_t> read_tile_memory(std::uint32_t tile, std::uint32_t address,
                                             std::size_t size) const;
  const TileMemory& tile_memory() const { return memory_; }

 private:
  struct Operation {
    bool tiles = false;  // false: the prefix operation
    std::uint32_t tile_count = 0;
    std::chrono::nanoseconds done_at{0};
    std::chrono::nanoseconds started_at{0};  // when the busy bit was set
  };

  // Autoloader registers.
  void autoloader_control(Card& card, std::uint32_t value);
  void autoloader_data(Card& card, std::uint32_t value);
  void finish_operation(Card& card);
  // Load protocol.
  void mark(Card& card, std::uint32_t value);
  void batch(Card& card);
  bool check_batch(Card& card, std::span<const std::byte> table);
  bool receive_tile(Card& card, std::size_t slot, std::uint64_t offset, std::uint32_t frames);
  bool transport_is_sentinel(Card& card, std::span<const std::byte> table);
  bool check_rest_of_transport(Card& card, std::uint64_t from, std::uint8_t expected,
                               const char* what);

  LoaderModelOptions options_;

  // Autoloader.
  bool streaming_ = false;
  std::vector<std::uint32_t> prefix_words_;
  std::size_t words_since_status_read_ = 0;
  std::optional<std::uint32_t> zone_;
  std::optional<Operation> running_;
  bool prefix_loaded_ = false;
  std::vector<std::uint8_t> bootloader_;
  std::size_t initialized_tiles_ = 0;
  std::size_t autoloader_operations_ = 0;

  // Load protocol.
  Phase phase_ = Phase::Idle;
  std::size_t batches_ = 0;
  std::vector<std::uint32_t> tile_order_;
  std::map<std::uint32_t, std::uint32_t> frames_;
  std::optional<std::uint32_t> final_mark_;

  TileMemory memory_;
};

}  // namespace tav_emulator
