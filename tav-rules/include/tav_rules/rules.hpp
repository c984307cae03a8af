// The card's binding rules, kept apart from the models that hold registers,
// tile memory and attachments: a checker that follows the stream of kernel
// requests and register accesses the host sends and names the first rule
// broken. The card calls it before it acts on each access, so the reason of
// a fault is the rule, not a later symptom. A broken register or protocol
// rule faults the card ("rule <name>: <values seen>"); a broken kernel
// request rule is also refused (EINVAL unless the kernel driver's own
// refusal says otherwise), as the kernel driver would.
//
// The checker judges what the host sent, from the values of the stream
// (register values written and read, request records, attachments), and
// keeps its own view of the registers it needs; it asks the card it judges
// (CheckedCard: the emulated card, or a recording of a run) only where the
// load protocol stands, whether a host exchange layout is known and how
// large buffer 0 is. The rules constrain what is sent, never
// demand it: a load or session run without bring-up or replay is not a
// violation, and neither is anything the host may do any number of times.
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
#include <utility>
#include <vector>

#include "tav_rules/checked_card.hpp"
#include "tav_rules/request_records.hpp"

namespace tav_rules {

// Every rule once, with the name that fault reasons and the report give it.
// The enumeration and the names are made from this one list, so a rule
// cannot be added without its name.
#define TAV_RULES_RULES(X)                                                           \
  /* Kernel requests. */                                                                \
  X(RequestNumber, "request-number")     /* one of the eleven requests */               \
  X(HandleOrder, "handle-order")         /* attach once, set the ID, then the rest */   \
  X(RequestRecord, "request-record")     /* records behind non-null addresses, sane */  \
  X(RequestArgument, "request-argument") /* integer 0 where nothing is carried */       \
  X(SecondaryId, "secondary-id")         /* the secondary ID behind its pointer is 0 */ \
  X(MailboxMessage, "mailbox-message")   /* the ICU reset request only */               \
  X(BringUpOrder, "bring-up-order")      /* stop monitoring, mailbox, start, ... */     \
  /* Registers. */                                                                      \
  X(RegisterAddress, "register-address") /* aligned, inside a mapped window */          \
  X(BringUpQuiet, "bring-up-quiet")      /* no register access during bring-up */       \
  X(ReplayReadBack, "replay-read-back")  /* CCSR read after each replayed write */      \
  X(CcsrReadBack, "ccsr-read-back")      /* CCSR read after each guard CCSR write */    \
  X(MarkReadBack, "mark-read-back")      /* the HSP register read after each store */   \
  X(MarkRange, "mark-range")             /* marks fit in 16 bits */                     \
  X(MarkAwaited, "mark-awaited")         /* read as 0 between two marks on it */        \
  X(GuardParked, "guard-parked")         /* exchange buffers parked for batches */      \
  X(GuardRestored, "guard-restored")     /* all sixteen and CCSR restored after it */   \
  /* Load. */                                                                           \
  X(LoadMark, "load-mark")                   /* batch and execute marks are 1 */        \
  X(TransportAttached, "transport-attached") /* buffer 0 holds the transport */         \
  X(TransportPrepared, "transport-prepared") /* 0x3044 = 0x800 right before */          \
  X(ImageFrames, "image-frames")             /* images framed from 16692 bytes */       \
  X(SentinelWait, "sentinel-wait")           /* waits between last batch and mark */    \
  /* Host exchange session. */                                                          \
  X(StartupPrepared, "startup-prepared") /* its own 0x3044 write before the mark */     \
  X(StartupMark, "startup-mark")         /* the startup mark is 1 */                    \
  X(StartupOrder, "startup-order")       /* wait for 0, attach, then acknowledge */     \
  X(PagePrepared, "page-prepared")       /* its own 0x3044 write before each page */    \
  X(PageLayout, "page-layout")           /* aligned pages of one arena, apart */        \
  X(Acknowledgement, "acknowledgement")  /* acknowledgements on 0x3030 are 1 */         \
  X(Reattach, "reattach")                /* detach last first, detach all, attach */

enum class Rule : std::uint8_t {
#define TAV_RULES_RULE_ENUM(id, name) id,
  TAV_RULES_RULES(TAV_RULES_RULE_ENUM)
#undef TAV_RULES_RULE_ENUM
};

inline constexpr std::array<Rule, 0
// NOLINTNEXTLINE(bugprone-macro-parentheses): each expansion is one term of the sum
#define TAV_RULES_RULE_ONE(id, name) +1
                            TAV_RULES_RULES(TAV_RULES_RULE_ONE)
#undef TAV_RULES_RULE_ONE
                            >
    ALL_RULES{
#define TAV_RULES_RULE_LIST(id, name) Rule::id,
        TAV_RULES_RULES(TAV_RULES_RULE_LIST)
#undef TAV_RULES_RULE_LIST
    };

inline constexpr std::size_t RULE_COUNT = ALL_RULES.size();

// The rule's name as fault reasons and the report give it.
constexpr std::string_view rule_name(Rule rule) {
  switch (rule) {
#define TAV_RULES_RULE_NAME(id, name) \
  case Rule::id:                         \
    return name;
    TAV_RULES_RULES(TAV_RULES_RULE_NAME)
#undef TAV_RULES_RULE_NAME
  }
  return {};
}

// Every rule has a name of its own.
consteval bool rule_names_distinct() {
  for (std::size_t i = 0; i < RULE_COUNT; ++i) {
    if (rule_name(ALL_RULES[i]).empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (rule_name(ALL_RULES[i]) == rule_name(ALL_RULES[j])) return false;
    }
  }
  return true;
}
static_assert(rule_names_distinct());

class RuleChecker {
 public:
  // Pages are judged against `page_size`, the page size of the host that
  // sent the stream: this machine's for a live card, the recording host's
  // for a recording.
  explicit RuleChecker(bool enabled, std::uint64_t page_size = host_page_size())
      : enabled_(enabled), page_size_(page_size) {}

  // This machine's page size.
  static std::uint64_t host_page_size();

  std::uint64_t page_size() const { return page_size_; }

  bool enabled() const { return enabled_; }
  // The first rule broken since the card was made, if any.
  std::optional<Rule> broken() const { return broken_; }
  // How many requests or accesses each rule judged.
  std::uint64_t seen(Rule rule) const { return seen_[static_cast<std::size_t>(rule)]; }

  // --- Kernel requests, before they are carried out. Each returns the
  // errno the kernel driver refuses the request with, or 0.
  // First, whatever the request and the handle: what was sent.
  [[nodiscard]] int request(CheckedCard& card, unsigned long request, std::uint64_t argument);
  // Then, for a known request on an open handle, the handle's order: attach
  // once, set the ID, then the rest. Last, the record the request carried,
  // as the kernel driver read it from the caller (monostate when the
  // request carries none or its address is null). The kernel driver
  // refuses a request that breaks either with the errno returned, whether
  // or not the rules are checked; when both give 0 it carries the request
  // out, and the checker follows the handle.
  [[nodiscard]] int handle_order(CheckedCard& card, int fd, unsigned long request);
  [[nodiscard]] int request_record(CheckedCard& card, unsigned long request,
                                   const RequestRecord& record);
  void closing(CheckedCard& card, int fd);

  // --- The register window.
  void mapped();
  // A register access `at` bytes from the window's start (wrapping below
  // it) while a window is mapped or not: the register's offset, or nullopt
  // when the window cannot take it (unmapped, outside, misaligned), after a
  // fault naming the rule while the rules are checked.
  std::optional<std::uint32_t> register_access(CheckedCard& card, const char* access, bool mapped,
                                               std::uint64_t at, std::uint64_t base);
  // Before the card acts on a host register write.
  void register_write(CheckedCard& card, std::uint32_t offset, std::uint32_t value);
  // After a host register read returned `value`.
  void register_read(CheckedCard& card, std::uint32_t offset, std::uint32_t value);
  // The same read `times` times in a row (a recorded poll), judged as that
  // many reads, in time that does not grow with `times`.
  void register_reads(CheckedCard& card, std::uint32_t offset, std::uint32_t value,
                      std::uint64_t times);

  // --- Load protocol, from the loader model when a mark on 0x302C asks it
  // to read the transport: first before it reads anything, then with the
  // slot table of a batch (not of the sentinel). False when a rule broke.
  bool transport_read(CheckedCard& card);
  bool batch_table(CheckedCard& card, std::span<const std::byte> table);

  // The report's "rules" section.
  void add_to_report(nlohmann::ordered_json& report) const;

 private:
  // What the next register access must be.
  struct ReadBack {
    Rule rule;
    std::uint32_t written;  // the register stored
    std::uint32_t value;
    std::uint32_t read;  // the register to read next
    // A first configuration write to a protocol register: when no CCSR
    // read follows, the host is not replaying an image (and broke nothing).
    bool maybe_no_replay = false;
  };
  enum class Startup : std::uint8_t { None, AwaitZero, AwaitAttach, Attaching };
  // Per HSP register: the last mark the host must see answered (read as
  // 0, other than by the read-back) before it marks that register again.
  struct MarkWait {
    bool awaited = true;
    std::uint32_t mark = 0;
    std::uint64_t reads = 0;  // reads of the register since that mark
    std::uint32_t last_read = 0;
  };
  struct Page {
    std::uint32_t slot;
    std::uint64_t address;
    std::uint32_t size;
  };

  struct Handle {
    bool attached = false;
    bool id_set = false;
  };

  bool checking(const CheckedCard& card) const;
  void count(Rule rule) { ++seen_[static_cast<std::size_t>(rule)]; }
  // Faults the card with the rule and the values seen; returns false.
  bool fail(CheckedCard& card, Rule rule, std::string detail);
  // Kernel rule: faults the card too, and gives the kernel's refusal.
  int refuse(CheckedCard& card, Rule rule, std::string detail);
  // A refusal the kernel driver makes whether or not the rules are checked:
  // the same `error`, and a fault that names `rule` while they are.
  int refused(CheckedCard& card, Rule rule, int error, std::string detail);
  int secondary_id(CheckedCard& card, std::uint32_t id);
  int mailbox(CheckedCard& card, const std::array<std::uint32_t, 5>& message);
  // A buffer attachment the kernel driver is about to make.
  void attaching(CheckedCard& card, std::uint32_t slot, std::uint32_t size, std::uint64_t address);

  bool loading(const CheckedCard& card) const;
  // An application is loaded (or a host exchange layout known): the host
  // exchange session rules apply.
  bool session(const CheckedCard& card) const;

  // A kernel request or register read ends the package's configuration
  // writes that follow a load, and must not come where a read-back is due.
  // An HSP store among them is a mark after all when its read-back follows.
  void end_plain_writes(CheckedCard& card, std::optional<std::uint32_t> read = std::nullopt);
  void expect_read_back(std::uint32_t offset, std::uint32_t value);
  void hsp_write(CheckedCard& card, std::uint32_t offset, std::uint32_t value);
  void hsp_read(CheckedCard& card, std::uint32_t offset, std::uint32_t value, bool read_back);
  void load_mark(CheckedCard& card, std::uint32_t value);
  void session_write(CheckedCard& card, std::uint32_t offset, std::uint32_t value);
  void guard_write(std::size_t instance, std::uint32_t value);
  void restore_due(CheckedCard& card, const std::string& when);
  void detach_requested(CheckedCard& card, std::uint32_t slot);
  void detach_all_requested(CheckedCard& card);
  void bring_up_request(CheckedCard& card, unsigned long request);
  void page_layout(CheckedCard& card, std::uint32_t slot, std::uint32_t size, std::uint64_t address);

  bool enabled_;
  std::uint64_t page_size_;
  std::optional<Rule> broken_;
  std::array<std::uint64_t, RULE_COUNT> seen_{};

  // Bring-up: the bring-up request carried out last, while one is under
  // way; and whether the handle is between its attach and its ID.
  std::optional<std::size_t> bring_up_step_;
  bool opening_handle_ = false;
  std::map<int, Handle> handles_;

  // Registers, as the host wrote or read them.
  std::uint32_t ccsr_ = 0;
  std::array<std::uint32_t, 16> exchange_{};
  bool last_write_was_exchange_15_ = false;
  // 0x3044 written with 0x800 and not yet taken by the attachment or the
  // startup mark that follows it.
  bool prepared_ = false;
  std::uint32_t prepare_value_ = 0;  // 0x3044 as last written
  bool configuring_ = false;         // after mapping, until the HSP clear
  bool replaying_ = false;           // a replayed write was read back
  bool plain_writes_ = false;        // the package's configuration writes after a load
  // The last of them, when it went to an HSP register: (register, value).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> plain_hsp_;
  std::optional<ReadBack> read_back_;
  std::array<MarkWait, 2> marks_{};

  // Load.
  bool transport_attached_ = false;  // buffer 0 attached during a load
  bool transport_prepared_ = false;  // ... right after 0x3044 = 0x800
  std::uint32_t transport_prepare_value_ = 0;
  bool guard_engaged_ = false;    // parked since the transport came
  std::uint32_t saved_ccsr_ = 0;  // CCSR when the guard parked
  bool final_mark_written_ = false;
  std::uint64_t zero_reads_ = 0;  // 0x302C read as 0 since its last mark

  // Session.
  Startup startup_ = Startup::None;
  std::vector<Page> attached_;    // attached in this order, not yet detached
  std::vector<Page> undetached_;  // still attached when detach-all came
  bool detached_since_detach_all_ = false;
  std::vector<Page> cycle_;  // pages attached since the last detach-all
};

}  // namespace tav_rules
