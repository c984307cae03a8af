// The two output forms of a log event: plain text and JSON lines.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tav_os/os_error.hpp"
#include "tav_runtime/tracing.hpp"

namespace tav_runtime {
namespace {

// Gives each of the five levels its own terminal escape sequence. It is used only when color is
// on.
std::string_view level_style(tav_log::Level level) {
  switch (level) {
    case tav_log::Level::Trace: return "\x1b[35m";
    case tav_log::Level::Debug: return "\x1b[34m";
    case tav_log::Level::Info: return "\x1b[32m";
    case tav_log::Level::Warn: return "\x1b[33m";
    case tav_log::Level::Error: return "\x1b[31m";
  }
  // Reached only for a value outside the five enumerators. The level text then has no style before
  // it, but a reset still follows it.
  return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // Truncates to microseconds and then to whole seconds, so the fraction is micros - seconds and
  // lies in 0..999999. For example, 4200 ns past a second gives 4, which is printed as 000004.
  auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  // gmtime converts to UTC, so the trailing Z holds whatever the local time zone is.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)),
                     (micros - seconds).count());
}

std::string format_text_line(const tav_log::Event& event, std::string_view timestamp, bool color) {
  std::string line;
  // The reservation is only an estimate: 64 bytes for the timestamp and level, plus 32 per field.
  // The string still grows past it.
  line.reserve(64 + event.message.size() + 32 * event.fields.size());
  // Adds a style and a reset around text only when color is on, so uncolored lines contain no
  // escape bytes.
  auto styled = [&](std::string_view style, std::string_view text) {
    if (color) line += style;
    line += text;
    if (color) line += RESET;
  };
  styled(DIM, timestamp);
  line += ' ';
  // Right-aligns the level name in five columns, so a four-letter name gets one leading space and
  // messages line up.
  styled(level_style(event.level), fmt::format("{:>5}", tav_log::level_name(event.level)));
  line += ' ';
  line += event.message;
  for (const tav_log::Field& field : event.fields) {
    line += ' ';
    styled(ITALIC, field.name);
    styled(DIM, "=");
    switch (field.kind) {
      // Text fields are quoted through debug_quoted. Display fields are appended as they are, and
      // unsigned numbers are written in decimal.
      case tav_log::Field::Kind::Text: line += tav_os::debug_quoted(field.text); break;
      case tav_log::Field::Kind::Display: line += field.text; break;
      case tav_log::Field::Kind::Unsigned: line += fmt::format("{}", field.number); break;
    }
  }
  line += '\n';
  return line;
}

std::string format_json_line(const tav_log::Event& event, std::string_view timestamp) {
  // ordered_json keeps insertion order, so "message" comes first and fields follow in event order.
  // A later field with a name already present, "message" included, overwrites that value in place.
  nlohmann::ordered_json fields;
  fields["message"] = std::string(event.message);
  for (const tav_log::Field& field : event.fields) {
    std::string name(field.name);
    if (field.kind == tav_log::Field::Kind::Unsigned) {
      // Only Unsigned fields become JSON numbers. Text and Display fields both become strings.
      fields[name] = field.number;
    } else {
      fields[name] = field.text;
    }
  }
  nlohmann::ordered_json line;
  // The top-level key order is timestamp, level, fields.
  line["timestamp"] = std::string(timestamp);
  line["level"] = std::string(tav_log::level_name(event.level));
  line["fields"] = std::move(fields);
  // Bytes that are not UTF-8 become U+FFFD, so every line stays valid JSON.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tav_runtime
