// What a card is built with: its device node, clock, answer latency, trace
// limit, exit report and the faults to inject; and the parser of the
// comma-separated form that TAV_EMULATOR carries (grammar in README.md).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav_emulator/clock.hpp"

namespace tav_emulator {

// Pseudo request numbers for the two system calls that can be refused like
// kernel requests; no kernel request uses them.
inline constexpr unsigned long CALL_OPEN = 0x1;
inline constexpr unsigned long CALL_MAP = 0x2;

// Refuse the `occurrence`-th (1-based) call of `request` with `error`.
struct RefusedRequest {
  unsigned long request = 0;
  std::uint64_t occurrence = 1;
  int error = 0;

  friend bool operator==(const RefusedRequest&, const RefusedRequest&) = default;
};

// The card never completes a mark on `offset` (only the mark `mark`, when
// given; only the `occurrence`-th time it is asked to answer that mark, when
// given): it enters its fault state instead.
struct StuckMark {
  std::uint32_t offset = 0;
  std::optional<std::uint16_t> mark;
  std::optional<std::uint64_t> occurrence;

  friend bool operator==(const StuckMark&, const StuckMark&) = default;
};

// The register at `offset` always reads `value`; stores do not change it.
struct StuckRegister {
  std::uint32_t offset = 0;
  std::uint32_t value = 0xFFFFFFFF;

  friend bool operator==(const StuckRegister&, const StuckRegister&) = default;
};

// How long the card takes to complete a mark: it shows the mark for `reads`
// more host reads of the register and until `time` has passed on the card's
// clock, whichever comes later. Zero for both: at once.
struct Latency {
  std::uint32_t reads = 0;
  std::chrono::nanoseconds time{0};

  friend bool operator==(const Latency&, const Latency&) = default;
};

struct Settings {
  std::string node = "/dev/tav0";
  // Built in code (tests) the card runs on virtual time; the environment's
  // defaults choose the real clock (see parse_settings).
  ClockMode clock = ClockMode::Virtual;
  Latency latency;
  // Most entries the trace keeps (nullopt: all; 0: none), and as many of the
  // marks answered. Counters that the report uses are kept regardless.
  std::optional<std::size_t> trace_limit;
  std::optional<std::string> report_path;

  std::vector<RefusedRequest> refused;
  std::vector<StuckMark> stuck_marks;
  std::vector<StuckRegister> stuck_registers;
  // The autoloader never reports idle (read by the loader model).
  bool autoloader_busy = false;
  // Word 0 of every mailbox response instead of the card's own answer.
  std::optional<std::uint32_t> mailbox_response;
  // Hold the host to every binding rule (rules.hpp); off, the card checks
  // only what it needs to work (benchmarks of the host's own costs).
  bool check_rules = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Most cards one emulated host serves (`cards=N`).
inline constexpr std::size_t MAX_CARDS = 64;

// What an emulated host of several cards is built with.
struct HostSettings {
  // How many cards `cards=` asked for; nullopt: one card at Settings::node,
  // exactly as without a host.
  std::optional<std::size_t> count;
  // One per card, in index order; card i of a counted host serves
  // /dev/tav<i>.
  std::vector<Settings> cards;
  // Where the report of every card goes as one document (a report= that
  // names no card, on a host of more than one card).
  std::optional<std::string> report_path;

  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// Parses the TAV_EMULATOR value: comma-separated settings on top of the
// environment's defaults (real clock). An unknown or malformed setting is
// an error naming it; nothing is half-applied. One card only: `cards=` is
// an error here (parse_host_settings reads it).
[[nodiscard]] std::expected<Settings, std::string> parse_settings(std::string_view text);

// The same grammar for a host of cards: `cards=N` (1 to MAX_CARDS) and
// settings prefixed by a card's index and a colon (`1:stuck-mark=0x3030`),
// which apply to that card only; the others apply to every card. A prefix
// naming no card, a prefixed `cards=`, `node=` or clock (the cards share one
// clock), and `node=` next to `cards=` are errors naming the setting.
[[nodiscard]] std::expected<HostSettings, std::string> parse_host_settings(std::string_view text);

}  // namespace tav_emulator
