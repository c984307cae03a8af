// The structured event facade the libraries log through.
//
// An event is a level, a target (the emitting library), a message and named
// fields. The facade only routes events: it holds the process-wide sink and
// the check whether a sink wants an event at all. Formatting and writing
// lines is the sink's business (see tav_runtime's init_tracing).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tav_log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Upper-case level name: "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named field. The three kinds are written differently by the output
// forms: text is quoted and escaped, a display value and a number are plain.
struct Field {
  enum class Kind : std::uint8_t { Text, Display, Unsigned };

  std::string_view name;  // a string literal: events never outlive it
  Kind kind = Kind::Text;
  std::string text;       // Text and Display
  std::uint64_t number = 0;  // Unsigned

  friend bool operator==(const Field&, const Field&) = default;
};

inline Field text(std::string_view name, std::string_view value) {
  return Field{name, Field::Kind::Text, std::string(value), 0};
}

// A value recorded through its display form (fmt's "{}").
template <typename T>
Field display(std::string_view name, const T& value) {
  return Field{name, Field::Kind::Display, fmt::format("{}", value), 0};
}

inline Field number(std::string_view name, std::uint64_t value) {
  return Field{name, Field::Kind::Unsigned, {}, value};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap check made before an event is built.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink unless one is installed already; the sink
// then lives until the process ends. Returns whether `sink` was installed.
bool install_sink(std::unique_ptr<Sink> sink);

// Whether the current sink wants an event of this level and target.
bool enabled(Level level, std::string_view target);

// Hands an event to the current sink (no check; use TAV_LOG_EVENT).
void write(const Event& event);

namespace detail {
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
}  // namespace detail

// An event as a capturing sink keeps it, owning its text.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The field of this name, or nullptr.
  const Field* field(std::string_view name) const;
};

// For tests: replaces the current sink for its lifetime and records every
// event at or above `min_level`; restores the previous sink when destroyed.
class ScopedCapture final : public Sink {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  ~ScopedCapture() override;
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;

  const std::vector<CapturedEvent>& events() const { return events_; }
  // Events with this message, in order.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear() { events_.clear(); }

 private:
  Level min_level_;
  Sink* previous_;
  std::vector<CapturedEvent> events_;
};

}  // namespace tav_log

// Builds and emits an event only when the sink wants it; the field
// expressions are not evaluated otherwise.
//   TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "opening TAV device",
//                 tav_log::text("path", path));
#define TAV_LOG_EVENT(level, target, message, ...)                              \
  do {                                                                          \
    if (::tav_log::enabled((level), (target))) {                                \
      ::tav_log::detail::emit((level), (target), (message), {__VA_ARGS__});    \
    }                                                                           \
  } while (false)
