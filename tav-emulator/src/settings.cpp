// Parsing the TAV_EMULATOR value into card settings.
#include "tav_emulator/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "tav_emulator/registers.hpp"
#include "tav_emulator/requests.hpp"

namespace tav_emulator {
namespace {

using Error = std::unexpected<std::string>;

// Strips spaces only; tabs and other whitespace stay and make the item unknown or bad.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Decimal, or hexadecimal with a 0x prefix; the whole text must be used.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Examples: "0x1F" gives 31 and "12a" fails. "0x" alone is not taken as a prefix because it
  // needs a digit after it, so it is parsed in base 10 and fails at 'x'. A minus sign or a value
  // beyond 64 bits also fails.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto v = parse_number(s);
  // Rejects values that do not fit in 32 bits, such as 0x100000000.
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

struct ErrnoName {
  std::string_view name;
  int number;
};
// Names accepted in fail= settings; they are matched exactly and case-sensitively before any
// numeric reading.
constexpr ErrnoName ERRNO_NAMES[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC}, {"ETIMEDOUT", ETIMEDOUT},
};

std::optional<int> parse_errno(std::string_view s) {
  for (const auto& e : ERRNO_NAMES) {
    if (e.name == s) return e.number;
  }
  const auto v = parse_number(s);
  // A number must lie between 1 and 4095; 0 is rejected.
  if (!v || *v == 0 || *v > 4095) return std::nullopt;
  return static_cast<int>(*v);
}

// Accepts open, map, a request name, or a hex number that names a known request. A decimal request
// number is rejected.
std::optional<unsigned long> parse_call(std::string_view s) {
  if (s == "open") return CALL_OPEN;
  if (s == "map") return CALL_MAP;
  if (const auto n = request_number(s)) return n;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    if (const auto v = parse_number(s); v && request_name(*v)) return v;
  }
  return std::nullopt;
}

// Splits "a:b:c" into its parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // Keeps empty parts: "" gives one empty part, "a::b" gives "a", "" and "b", and "a:" gives "a"
  // and "".
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Returns an error message, or nullopt when the item was applied. Items without '=' are flags, and
// "1" or "on" are accepted with no effect.
[[nodiscard]] std::optional<std::string> apply(Settings& settings, std::string_view item) {
  const auto eq = item.find('=');
  const std::string_view key = item.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string_view value = has_value ? item.substr(eq + 1) : std::string_view();
  const auto bad = [&] { return fmt::format("bad value in emulator setting \"{}\"", item); };

  if (!has_value) {
    if (key == "1" || key == "on") return std::nullopt;
    if (key == "virtual-clock") {
      settings.clock = ClockMode::Virtual;
    } else if (key == "real-clock") {
      settings.clock = ClockMode::Real;
    } else if (key == "autoloader-busy") {
      settings.autoloader_busy = true;
    } else {
      return fmt::format("unknown emulator setting \"{}\"", item);
    }
    return std::nullopt;
  }

  if (key == "node") {
    if (value.empty()) return bad();
    settings.node = std::string(value);
  } else if (key == "report") {
    if (value.empty()) return bad();
    settings.report_path = std::string(value);
  } else if (key == "latency") {
    const auto us = parse_number(value);
    // Microseconds, capped at 3,600,000,000, which is one hour.
    if (!us || *us > 3'600'000'000u) return bad();
    settings.latency.time = std::chrono::microseconds(*us);
  } else if (key == "latency-reads") {
    const auto n = parse_u32(value);
    if (!n) return bad();
    settings.latency.reads = *n;
  } else if (key == "trace-limit") {
    const auto n = parse_number(value);
    if (!n) return bad();
    settings.trace_limit = static_cast<std::size_t>(*n);
  } else if (key == "rules") {
    if (value == "on") {
      settings.check_rules = true;
    } else if (value == "off") {
      settings.check_rules = false;
    } else {
      return bad();
    }
  } else if (key == "mailbox") {
    const auto word = parse_u32(value);
    if (!word) return bad();
    settings.mailbox_response = word;
  } else if (key == "fail") {
    // Needs exactly call:occurrence:errno. "fail=open:1:EIO" records the open call, occurrence 1
    // and EIO; an occurrence of 0 is rejected.
    const auto parts = split(value, ':');
    if (parts.size() != 3) return bad();
    const auto call = parse_call(parts[0]);
    const auto occurrence = parse_number(parts[1]);
    const auto error = parse_errno(parts[2]);
    if (!call || !occurrence || *occurrence == 0 || !error) return bad();
    settings.refused.push_back(RefusedRequest{*call, *occurrence, *error});
  } else if (key == "stuck-mark") {
    // offset[:mark[:occurrence]]: the offset must be one of the two HSP registers, the mark must
    // fit 16 bits, and parts left out stay nullopt.
    const auto parts = split(value, ':');
    if (parts.size() > 3) return bad();
    const auto offset = parse_u32(parts[0]);
    if (!offset || (*offset != HSP_SYNC_A && *offset != HSP_SYNC_B)) return bad();
    StuckMark stuck{*offset, std::nullopt, std::nullopt};
    if (parts.size() >= 2) {
      const auto mark = parse_u32(parts[1]);
      if (!mark || *mark > 0xFFFF) return bad();
      stuck.mark = static_cast<std::uint16_t>(*mark);
    }
    if (parts.size() == 3) {
      const auto occurrence = parse_number(parts[2]);
      if (!occurrence || *occurrence == 0) return bad();
      stuck.occurrence = occurrence;
    }
    settings.stuck_marks.push_back(stuck);
  } else if (key == "stuck-register") {
    const auto parts = split(value, ':');
    if (parts.size() > 2) return bad();
    const auto offset = parse_u32(parts[0]);
    // offset[:value]: the offset must be word-aligned and within LAST_REGISTER, and the value
    // defaults to all ones.
    if (!offset || *offset % 4 != 0 || *offset > LAST_REGISTER) return bad();
    StuckRegister stuck{*offset, 0xFFFFFFFF};
    if (parts.size() == 2) {
      const auto v = parse_u32(parts[1]);
      if (!v) return bad();
      stuck.value = *v;
    }
    settings.stuck_registers.push_back(stuck);
  } else {
    return fmt::format("unknown emulator setting \"{}\"", item);
  }
  return std::nullopt;
}

// A setting's card prefix ("2:" in "2:fail=open:1:EIO"): the index and the
// setting after it; nullopt for a setting that names no card. A prefix is
// digits before the first colon, itself before any '='.
struct Prefixed {
  std::uint64_t index = 0;
  std::string_view setting;
};
std::optional<std::expected<Prefixed, std::string>> card_prefix(std::string_view item) {
  // With no '=', find returns npos, so "3:virtual-clock" still has a prefix; "fail=open:1:EIO" has
  // its colon after '=' and has none. "0x2:" fails the digit test, so it is not a prefix and falls
  // through to apply as an unknown key. Only an index too large for 64 bits fails parse_number
  // here.
  const auto colon = item.find(':');
  if (colon == std::string_view::npos || colon > item.find('=')) return std::nullopt;
  const std::string_view digits = item.substr(0, colon);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto index = parse_number(digits);
  if (!index) return Error(fmt::format("bad card index in emulator setting \"{}\"", item));
  return Prefixed{*index, item.substr(colon + 1)};
}

std::string_view key_of(std::string_view setting) { return setting.substr(0, setting.find('=')); }

bool is_clock(std::string_view setting) {
  return setting == "virtual-clock" || setting == "real-clock";
}

// The card count of a `cards=` setting.
[[nodiscard]] std::expected<std::size_t, std::string> card_count(std::string_view item) {
  // Callers pass only items containing '='; the count must be between 1 and MAX_CARDS.
  const auto n = parse_number(item.substr(item.find('=') + 1));
  if (!n || *n < 1 || *n > MAX_CARDS) {
    return Error(
        fmt::format("bad value in emulator setting \"{}\" (1 to {} cards)", item, MAX_CARDS));
  }
  return static_cast<std::size_t>(*n);
}

}  // namespace

// Items are split on commas and trimmed, and an empty item ("a,,b", a trailing comma) is an error.
// A prefixed item applies to its card only, while an unprefixed item applies to every card, except
// for the cards, node and report handling below.
std::expected<HostSettings, std::string> parse_host_settings(std::string_view text) {
  std::vector<std::string_view> items;
  for (const std::string_view raw : split(text, ',')) {
    const std::string_view item = trim(raw);
    if (item.empty()) return Error(fmt::format("empty emulator setting in \"{}\"", text));
    items.push_back(item);
  }
  HostSettings host;
  // The count comes first: a prefix is checked against it wherever it stands.
  for (const std::string_view item : items) {
    // A bare "cards" is not a count; it later reaches apply as an unknown flag. With repeated
    // cards= items, the last one sets the count.
    if (key_of(item) != "cards" || item.find('=') == std::string_view::npos) continue;
    auto count = card_count(item);
    if (!count) return Error(std::move(count.error()));
    host.count = *count;
  }
  Settings base;
  // A process selected from the environment runs in real time unless told
  // otherwise: it is a tool or demo, not a test.
  base.clock = ClockMode::Real;
  // Without cards= there is one card and its node is left to the settings.
  const std::size_t cards = host.count.value_or(1);
  host.cards.assign(cards, base);
  if (host.count) {
    for (std::size_t i = 0; i < cards; ++i) host.cards[i].node = fmt::format("/dev/tav{}", i);
  }
  for (const std::string_view item : items) {
    if (auto prefixed = card_prefix(item)) {
      if (!*prefixed) return Error(std::move(prefixed->error()));
      const auto [index, setting] = **prefixed;
      if (index >= cards) {
        return Error(fmt::format("emulator setting \"{}\" names card {}, but there {} {}", item,
                                 index, cards == 1 ? "is" : "are",
                                 cards == 1 ? "one card" : fmt::format("{} cards", cards)));
      }
      const std::string_view key = key_of(setting);
      // cards, node and the clock flags concern every card, so a card prefix on them is an error.
      if (key == "cards" || key == "node" || is_clock(setting)) {
        return Error(
            fmt::format("emulator setting \"{}\" applies to every card, it cannot name one", item));
      }
      if (auto error = apply(host.cards[index], setting)) return Error(std::move(*error));
      continue;
    }
    const std::string_view key = key_of(item);
    if (key == "cards" && item.find('=') != std::string_view::npos) continue;
    if (key == "node" && host.count) {
      return Error(fmt::format(
          "emulator setting \"{}\" conflicts with cards=: card i serves /dev/tav<i>", item));
    }
    // With more than one card, report is checked against a scratch Settings and stored once for
    // the host instead of on each card; with one card it falls through to that card.
    if (key == "report" && cards > 1) {
      Settings checked;
      if (auto error = apply(checked, item)) return Error(std::move(*error));
      host.report_path = checked.report_path;
      continue;
    }
    for (Settings& card : host.cards) {
      if (auto error = apply(card, item)) return Error(std::move(*error));
    }
  }
  return host;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  auto host = parse_host_settings(text);
  if (!host) return std::unexpected(std::move(host.error()));
  // A cards= setting, even cards=1, makes this a host description and fails here.
  if (host->count) {
    return Error(
        fmt::format("emulator settings \"{}\" describe a host of cards, not one card", text));
  }
  return std::move(host->cards.front());
}

}  // namespace tav_emulator
