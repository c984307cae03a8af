// The card's rules judged from outside the card: fed, in order, with what
// crossed the card interface (a recording of a run on any card), it drives
// the same RuleChecker the emulated card holds. Where the load protocol
// stands is followed from the host's autoloader commands and load marks
// and from the card's answers, as the recording shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tav_rules/checked_card.hpp"
#include "tav_rules/rules.hpp"
#include "tav_rules/request_records.hpp"

namespace tav_rules {

class StreamChecker {
 public:
  // Pages are judged against `page_size`, the page size of the host whose
  // stream this is (a recording's header says it).
  explicit StreamChecker(std::uint64_t page_size = RuleChecker::host_page_size());

  void opened(int fd);
  void mapped();
  void unmapped();
  void closed(int fd);
  // A kernel request with the bytes of the record the host sent (as
  // decode_request_record takes them), and the kernel driver's answer (0,
  // or the errno it refused with).
  void request(int fd, unsigned long number, std::uint64_t argument,
               std::span<const std::uint8_t> sent, int error);
  // A register read and the value the card gave, a register write; `at` is
  // the access's byte offset from the window's start. `table` is the slot
  // table of the transport attached as buffer 0 when the write signalled the
  // card (empty when none was recorded).
  void read(std::uint64_t at, std::uint32_t value, std::uint64_t times = 1);
  void write(std::uint64_t at, std::uint32_t value, std::span<const std::uint8_t> table = {});

  const RuleChecker& rules() const { return rules_; }
  // The first fault (a broken rule's "rule <name>: ..."), or nullopt.
  const std::optional<std::string>& fault() const { return card_.reason; }

 private:
  // The card as the stream shows it.
  struct Followed final : CheckedCard {
    bool faulted() const override { return reason.has_value(); }
    void fault(std::string text) override {
      if (!reason) reason = std::move(text);
    }
    LoadPhase load_phase() const override { return phase; }
    std::size_t batches_received() const override { return batches; }
    bool all_tiles_received() const override;
    bool knows_host_layout() const override { return false; }
    std::optional<std::uint64_t> attached_size(std::uint32_t slot) const override;

    std::optional<std::string> reason;
    LoadPhase phase = LoadPhase::Idle;
    std::size_t batches = 0;
    std::size_t tiles = 0;
    // A tile memory initialisation under way: its tile count.
    std::optional<std::size_t> initialising;
    struct Buffer {
      std::uint64_t size;
      int fd;
    };
    std::map<std::uint32_t, Buffer> buffers;
  };

  void load_mark(std::uint32_t value, std::span<const std::uint8_t> table);

  Followed card_;
  RuleChecker rules_;
  std::set<int> open_;
  std::size_t mappings_ = 0;
};

}  // namespace tav_rules
