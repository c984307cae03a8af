// What the rule checker needs of the card whose host it judges: where the
// load protocol stands, how large a buffer is, and a way to fault it. The
// emulated card answers from its own models; a recording of a run answers
// from what the recorded card did, so one checker judges both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tav_rules {

class CheckedCard {
 public:
  // Where the load protocol stands.
  enum class LoadPhase : std::uint8_t {
    Idle,       // no tile memory initialised since the last load
    Receiving,  // tile memory initialised: batches, then the sentinel
    Executing,  // the execute mark was answered: waiting for the final mark
    Done,       // the final mark was answered
  };

  virtual bool faulted() const = 0;
  // The first fault is the one that counts; later ones may be listed too.
  virtual void fault(std::string reason) = 0;

  virtual LoadPhase load_phase() const = 0;
  // Batches the card took in the current load, and whether they held every
  // tile initialised for it.
  virtual std::size_t batches_received() const = 0;
  virtual bool all_tiles_received() const = 0;
  // Whether the card knows the loaded application's host exchange layout.
  virtual bool knows_host_layout() const = 0;
  // The size of the buffer attached at `slot`, if one is.
  virtual std::optional<std::uint64_t> attached_size(std::uint32_t slot) const = 0;

 protected:
  CheckedCard() = default;
  ~CheckedCard() = default;
  CheckedCard(const CheckedCard&) = default;
  CheckedCard& operator=(const CheckedCard&) = default;
};

}  // namespace tav_rules
