// The process-wide sink, the enabled check and the capturing sink for tests.
#include "tav_log/log.hpp"

namespace tav_log {
namespace {

// The installed sink is owned here for the rest of the process; `current`
// is what events go to (a test capture may stand in front of it).
std::atomic<Sink*> installed{nullptr};
std::atomic<Sink*> current{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool install_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, sink.get())) return false;
  Sink* raw = sink.release();  // lives until the process ends
  Sink* none = nullptr;
  current.compare_exchange_strong(none, raw);
  return true;
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = current.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void write(const Event& event) {
  if (Sink* sink = current.load(std::memory_order_acquire)) sink->write(event);
}

namespace detail {
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}
}  // namespace detail

const Field* CapturedEvent::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

ScopedCapture::ScopedCapture(Level min_level)
    : min_level_(min_level), previous_(current.exchange(this)) {}

ScopedCapture::~ScopedCapture() { current.store(previous_); }

bool ScopedCapture::enabled(Level level, std::string_view) const {
  return level >= min_level_;
}

void ScopedCapture::write(const Event& event) {
  events_.push_back(CapturedEvent{event.level, std::string(event.target),
                                  std::string(event.message),
                                  std::vector<Field>(event.fields.begin(), event.fields.end())});
}

std::vector<CapturedEvent> ScopedCapture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> found;
  for (const CapturedEvent& e : events_) {
    if (e.message == message) found.push_back(e);
  }
  return found;
}

}  // namespace tav_log
