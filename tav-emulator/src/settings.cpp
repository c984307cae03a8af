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

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Decimal, or hexadecimal with a 0x prefix; the whole text must be used.
std::optional<std::uint64_t> parse_number(std::string_view s) {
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
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

struct ErrnoName {
  std::string_view name;
  int number;
};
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
  if (!v || *v == 0 || *v > 4095) return std::nullopt;
  return static_cast<int>(*v);
}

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
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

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
    const auto parts = split(value, ':');
    if (parts.size() != 3) return bad();
    const auto call = parse_call(parts[0]);
    const auto occurrence = parse_number(parts[1]);
    const auto error = parse_errno(parts[2]);
    if (!call || !occurrence || *occurrence == 0 || !error) return bad();
    settings.refused.push_back(RefusedRequest{*call, *occurrence, *error});
  } else if (key == "stuck-mark") {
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

}  // namespace

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  Settings settings;
  // A process selected from the environment runs in real time unless told
  // otherwise: it is a tool or demo, not a test.
  settings.clock = ClockMode::Real;
  for (const std::string_view raw : split(text, ',')) {
    const std::string_view item = trim(raw);
    if (item.empty()) return Error(fmt::format("empty emulator setting in \"{}\"", text));
    if (auto error = apply(settings, item)) return Error(std::move(*error));
  }
  return settings;
}

}  // namespace tav_emulator
