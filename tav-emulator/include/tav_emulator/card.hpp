// The emulated TAV card and its kernel driver, behind the platform port that
// tav_driver talks to. Strict and observable: it checks every request record
// and register access, records them in order, and on a violation enters a
// fault state with a reason (it then stops answering marks, so the host
// times out as it would with a real card).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_driver/platform.hpp"
#include "tav_emulator/call_lock.hpp"
#include "tav_emulator/clock.hpp"
#include "tav_emulator/peripheral.hpp"
#include "tav_emulator/registers.hpp"
#include "tav_emulator/rules.hpp"
#include "tav_emulator/settings.hpp"
#include "tav_emulator/trace.hpp"

namespace tav_emulator {

class LoaderModel;
class HostExchangeModel;

// A host buffer the kernel driver has been told about.
struct Attachment {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;
  int fd = -1;  // the descriptor it was attached through

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// Where a card sits in an emulated host: its index, from which its identity
// and its process on the trace follow, and the clock every card of the host
// shares (nullptr: a clock of the card's own). A card alone is card 0 of 1.
struct HostPlace {
  std::size_t index = 0;
  std::size_t cards = 1;
  std::shared_ptr<Clock> clock;
};

// One mark the card was asked to answer: the n-th time for this mark on
// this register (the handle a stuck-mark fault names).
struct MarkAnswer {
  std::uint32_t offset = 0;
  std::uint32_t mark = 0;
  std::uint64_t occurrence = 0;
  friend bool operator==(const MarkAnswer&, const MarkAnswer&) = default;
};

// Threads: the platform calls below (but now, sleep and served_cards, which
// any thread may call at any time) are serialised on the card's own mutex, so
// that a second thread's open, lock or close of the card (contending for it)
// never races with the holder's calls; nothing is shared between cards.
// Card-side access (reg, set_reg, the models' calls) happens within those
// calls, or from the one thread that owns the card in a test.
class Card final : public tav_driver::Platform, public CheckedCard {
 public:
  explicit Card(Settings settings = {}, HostPlace place = {});
  // Closes descriptors still open and writes the exit report when one was
  // asked for. Reports nothing.
  ~Card() override;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // --- The platform port (system-call conventions: -1/nullptr and errno).
  // Only the configured node opens; other paths fail with ENOENT.
  int open(const char* path, int flags) override;
  // The card's exclusive lock, as flock would keep it for this process:
  // held by one descriptor until it is closed.
  int lock(int fd) override;
  // Only the whole window (0x80000 bytes) of an open descriptor maps.
  void* map(int fd, std::size_t length) override;
  int unmap(void* address, std::size_t length) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  // An address outside a mapped window, or misaligned, is a card fault; the
  // load then returns 0xFFFFFFFF and the store is dropped.
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;
  // This card, its holder this process while a descriptor holds its lock.
  std::optional<std::vector<tav_driver::CardEntry>> served_cards() override;
  // This card's listing entry: its identity, node and holder.
  tav_driver::CardEntry entry() const;
  std::size_t index() const { return place_.index; }
  // The card's process on the trace: "TAV card (emulated)" for a card alone,
  // "TAV card I (emulated)" for card I of several.
  const std::string& trace_process() const { return trace_process_; }
  // The synthetic identity of card `index` of an emulated host: never a bus
  // address, and in index order as text.
  static std::string identity(std::size_t index);

  // --- Composition.
  void add_peripheral(std::unique_ptr<Peripheral> peripheral);
  // The first peripheral of type T, or nullptr.
  template <typename T>
  T* find_peripheral() const {
    for (const auto& p : peripherals_) {
      if (auto* found = dynamic_cast<T*>(p.get())) return found;
    }
    return nullptr;
  }

  const Settings& settings() const { return settings_; }
  Clock& clock() { return *clock_; }
  const Trace& trace() const { return trace_; }
  Trace& trace() { return trace_; }
  // The binding rules the host is held to (off with Settings::check_rules
  // false); the models call its load protocol hooks.
  const RuleChecker& rules() const { return rules_; }
  RuleChecker& rules() { return rules_; }

  // --- Card-side register access: not traced, no peripheral is called.
  // Offsets are taken modulo the window and rounded down to a register.
  std::uint32_t reg(std::uint32_t offset) const;
  void set_reg(std::uint32_t offset, std::uint32_t value);
  std::array<std::uint32_t, EXCHANGE_CONTROLS> exchange_controls() const;

  // --- Marks on the two HSP registers. Unless a peripheral claims a
  // register, the card completes every non-zero mark the host writes there.
  void claim_marks(std::uint32_t offset);
  bool marks_claimed(std::uint32_t offset) const;
  // The card's answer to a mark: after the configured latency the register
  // shows `value` (normally 0). An injected never-clearing mark faults the
  // card instead; a faulted card answers nothing.
  void complete_mark(std::uint32_t offset, std::uint32_t value = 0);
  bool completion_pending(std::uint32_t offset) const;
  // Every mark the card was asked to answer, in order, up to the trace's
  // limit (Settings::trace_limit): a card that keeps no trace keeps no list
  // growing with every call either.
  const std::vector<MarkAnswer>& marks_answered() const { return marks_answered_; }

  // --- Fault state. The first reason is kept; later ones are listed too.
  void fault(std::string reason) override;
  bool faulted() const override { return !fault_reasons_.empty(); }
  // The first reason, or "" when not faulted.
  const std::string& fault_reason() const;
  const std::vector<std::string>& fault_reasons() const { return fault_reasons_; }

  // --- Kernel driver state.
  const std::map<std::uint32_t, Attachment>& attachments() const { return attachments_; }
  const Attachment* attachment(std::uint32_t slot) const;
  std::size_t open_descriptors() const { return descriptors_.size(); }
  std::size_t open_mappings() const { return mappings_; }
  // The address map hands out (the window is reserved for the card's life).
  void* window() const { return window_; }

  // Host memory, only through attached slots and within each slot's size;
  // anything else faults the card (with a reason) and returns false.
  [[nodiscard]] bool read_host(std::uint32_t slot, std::uint64_t offset, std::span<std::byte> out);
  [[nodiscard]] bool write_host(std::uint32_t slot, std::uint64_t offset,
                                std::span<const std::byte> in);
  // The `length` bytes at `offset` of a slot, read in place as the card's
  // own engine reads them, with the same checks and faults as read_host
  // (nullopt then). Valid while the slot stays attached and the host leaves
  // the memory alone, so only within the register access being answered.
  std::optional<std::span<const std::byte>> view_host(std::uint32_t slot, std::uint64_t offset,
                                                      std::size_t length);
  // The same, writable: the card's engine writing a slot in place.
  std::optional<std::span<std::byte>> edit_host(std::uint32_t slot, std::uint64_t offset,
                                                std::size_t length);

  // --- What the rule checker asks, from the card's models.
  LoadPhase load_phase() const override;
  std::size_t batches_received() const override;
  bool all_tiles_received() const override;
  bool knows_host_layout() const override;
  std::optional<std::uint64_t> attached_size(std::uint32_t slot) const override;

  // --- The exit report (also written by the destructor to report_path).
  nlohmann::ordered_json report() const;
  // Writes report() to `path`; false when the file cannot be written.
  [[nodiscard]] bool write_report(const std::string& path) const;

 private:
  struct Descriptor {
    bool writable = false;
  };
  struct Pending {
    std::uint32_t value = 0;
    std::uint32_t reads_left = 0;
    std::chrono::nanoseconds due{0};
  };

  // Returns the errno of an injected refusal of this call, or 0.
  [[nodiscard]] int injected_refusal(unsigned long request);
  [[nodiscard]] int request_error(int fd, unsigned long request, std::uintptr_t argument,
                                  TraceEntry& entry);
  [[nodiscard]] int answer_mailbox(MailboxRecord record, TraceEntry& entry);
  std::optional<std::uint32_t> decode_offset(const volatile std::uint32_t* address,
                                             const char* access);
  void host_wrote_mark(std::uint32_t offset, std::uint32_t value);
  void settle_mark(std::uint32_t offset);
  // Before a host store: an answer due by time is given first.
  void give_due_answer(std::uint32_t offset);
  const StuckRegister* stuck_register(std::uint32_t offset) const;
  Pending* pending(std::uint32_t offset);
  void release_attachments_of(int fd);
  bool host_span(std::uint32_t slot, std::uint64_t offset, std::size_t length, const char* access,
                 std::uint64_t& address);

  Settings settings_;
  HostPlace place_;
  std::string trace_process_;
  std::shared_ptr<Clock> clock_;
  // Serialises the platform calls (see Threads above).
  mutable CallLock calls_;
  Trace trace_;
  RuleChecker rules_;
  // From calloc: the kernel's zero pages until a register is first stored,
  // so the cards of a host that a process only lists cost no memory.
  struct FreeRegisters {
    void operator()(std::uint32_t* registers) const { std::free(registers); }
  };
  std::unique_ptr<std::uint32_t[], FreeRegisters> registers_;
  void* window_ = nullptr;  // PROT_NONE reservation: only an address
  std::size_t mappings_ = 0;
  std::map<int, Descriptor> descriptors_;
  // The descriptor holding the card's lock, or -1: changed under calls_,
  // read by listings from any thread, also while another holds calls_.
  std::atomic<int> lock_holder_{-1};
  std::map<std::uint32_t, Attachment> attachments_;
  std::uint64_t released_at_close_ = 0;
  std::map<unsigned long, std::uint64_t> occurrences_;
  std::vector<std::string> injected_;  // injected faults that fired
  std::array<bool, 2> claimed_{};      // HSP A, HSP B
  std::array<std::optional<Pending>, 2> pending_{};
  // When the host wrote the mark each HSP register holds (for the trace).
  std::array<std::chrono::nanoseconds, 2> mark_written_at_{};
  std::vector<std::string> fault_reasons_;
  std::vector<MarkAnswer> marks_answered_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> mark_occurrences_;
  // The entry of mark_occurrences_ counted last (map entries stay put).
  std::pair<std::uint32_t, std::uint32_t> last_mark_{};
  std::uint64_t* last_occurrences_ = nullptr;
  std::vector<std::unique_ptr<Peripheral>> peripherals_;
  // The first of each, for the rule checker's questions.
  const LoaderModel* loader_ = nullptr;
  const HostExchangeModel* host_ = nullptr;
};

}  // namespace tav_emulator
