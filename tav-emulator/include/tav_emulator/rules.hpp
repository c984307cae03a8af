// The card's binding rules, kept apart from the models that hold registers,
// tile memory and attachments: a checker that follows the stream of kernel
// requests and register accesses the host sends and names the first rule
// broken. The card calls it before it acts on each access, so the reason of
// a fault is the rule, not a later symptom. A broken register or protocol
// rule faults the card ("rule <name>: <values seen>"); a broken kernel
// request rule is also refused with EINVAL, as the kernel driver would.
//
// The rules constrain what is sent, never demand it: a load or session run
// without bring-up or replay is not a violation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tav_emulator {

class Card;
class LoaderModel;
class HostExchangeModel;

enum class Rule : std::uint8_t {
  // Kernel requests.
  RequestArgument,  // integer argument 0 where the request carries none
  SecondaryId,      // the secondary ID behind its pointer is 0
  MailboxMessage,   // the mailbox carries the ICU reset request only
  BringUpOrder,     // stop monitoring, mailbox, start monitoring, ...
  // Registers.
  ReplayReadBack,  // CCSR read after each configuration write
  CcsrReadBack,    // CCSR read after each CCSR write
  MarkReadBack,    // the HSP register read after each store to it
  MarkUnanswered,  // no store while the card's answer is on its way
  GuardParked,     // exchange buffers parked while batches arrive
  GuardRestored,   // all sixteen and CCSR restored after the load
  // Load.
  TransportAttached,  // buffer 0 holds the transport when a batch arrives
  TransportPrepared,  // 0x3044 written with 0x800 before that attach
  ImageFrames,        // every tile image framed from 16692 bytes or more
  SentinelWait,       // no mark between the last batch and the sentinel wait
  // Host exchange session.
  StartupPrepared,  // 0x3044 written with 0x800 since the load, before startup
  StartupMark,      // the startup mark is 1
  StartupOrder,     // wait for 0x3030 to read 0, attach, then acknowledge
  PagePrepared,     // 0x3044 written with 0x800 before each page attach
  Acknowledgement,  // every acknowledgement on 0x3030 is 1
  Reattach,         // detach every page, then detach all, then attach
};

inline constexpr std::size_t RULE_COUNT = static_cast<std::size_t>(Rule::Reattach) + 1;

// The rule's name as fault reasons and the report give it.
std::string_view rule_name(Rule rule);

class RuleChecker {
 public:
  explicit RuleChecker(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  // The first rule broken since the card was made, if any.
  std::optional<Rule> broken() const { return broken_; }
  // How many requests or accesses each rule judged.
  std::uint64_t seen(Rule rule) const { return seen_[static_cast<std::size_t>(rule)]; }

  // --- Kernel requests, before they are carried out (the handle is
  // attached and has its ID). Each returns the errno the kernel driver
  // refuses the request with, or 0.
  int request(Card& card, unsigned long request, std::uint64_t argument);
  int secondary_id(Card& card, std::uint32_t id);
  int mailbox(Card& card, const std::array<std::uint32_t, 5>& message);
  // Buffer slots, before the request is carried out.
  void attaching(Card& card, std::uint32_t slot, std::uint32_t size);
  void detaching(Card& card, std::uint32_t slot);
  void detaching_all(Card& card, int fd);
  void closing(Card& card, int fd);

  // --- The register window.
  void mapped();
  // Before the card acts on a host store.
  void store(Card& card, std::uint32_t offset, std::uint32_t value);
  // After a host load returned `value`.
  void load(Card& card, std::uint32_t offset, std::uint32_t value);

  // --- Load protocol, from the loader model when a mark on 0x302C asks it
  // to read the transport: first before it reads anything, then with the
  // slot table of a batch (not of the sentinel). False when a rule broke.
  bool transport_read(Card& card);
  bool batch_table(Card& card, std::span<const std::byte> table);

  // The report's "rules" section.
  void add_to_report(nlohmann::ordered_json& report) const;

 private:
  // What the next register access must be.
  struct ReadBack {
    Rule rule;
    std::uint32_t written;  // the register stored
    std::uint32_t value;
    std::uint32_t read;  // the register to read next
  };
  enum class Startup : std::uint8_t { None, AwaitZero, AwaitAttach, Attaching };

  bool checking(const Card& card) const;
  void count(Rule rule) { ++seen_[static_cast<std::size_t>(rule)]; }
  // Faults the card with the rule and the values seen; returns false.
  bool fail(Card& card, Rule rule, std::string detail);
  // Kernel rule: faults the card too, and gives the kernel's refusal.
  int refuse(Card& card, Rule rule, std::string detail);

  LoaderModel* loader(Card& card);
  HostExchangeModel* host(Card& card);
  bool loading(Card& card);
  // An application is loaded (or a host exchange layout known): the host
  // exchange session rules apply.
  bool session(Card& card);

  void read_back_expected(Card& card, std::uint32_t offset, std::uint32_t value);
  void load_mark(Card& card, std::uint32_t value);
  void session_store(Card& card, std::uint32_t offset, std::uint32_t value);
  void restore_due(Card& card, const char* when);

  bool enabled_;
  std::optional<Rule> broken_;
  std::array<std::uint64_t, RULE_COUNT> seen_{};

  // Bring-up: the bring-up request carried out last, while one is under way.
  std::optional<std::size_t> bring_up_step_;

  // Registers.
  bool configuring_ = false;  // no protocol register touched since mapping
  std::optional<ReadBack> read_back_;
  bool setup_since_attach_ = false;               // 0x3044 = 0x800 since the last attach
  bool setup_since_load_end_ = false;             // 0x3044 = 0x800 since the last load ended
  std::map<std::uint32_t, bool> prepared_slots_;  // attached slot: 0x3044 written before

  // Load.
  std::uint64_t zero_reads_ = 0;  // 0x302C read as 0 since the last mark
  std::optional<std::uint32_t> saved_ccsr_;
  bool restore_pending_ = false;  // the final mark was written

  // Session.
  Startup startup_ = Startup::None;
  // The last mark on 0x302C was a startup mark, whose answer the host
  // never waits for, so a later mark may find it still on its way.
  bool startup_answer_unawaited_ = false;
  bool detached_since_detach_all_ = false;

  bool peripherals_searched_ = false;
  LoaderModel* loader_ = nullptr;
  HostExchangeModel* host_ = nullptr;
};

}  // namespace tav_emulator
