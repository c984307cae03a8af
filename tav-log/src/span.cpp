// The installed span recorder and the out-of-line halves of TAV_SPAN and
// TAV_INTERVAL.
#include "tav_log/span.hpp"

namespace tav_log {
namespace detail {

// The recorder every span and interval goes to; null means spans are off. Only set_span_recorder
// stores into it, and the acquire loads below pair with its exchange.
std::atomic<SpanRecorder*> span_recorder{nullptr};

Span open_span(std::string_view target, std::string_view name,
               std::initializer_list<Field> fields) {
  SpanRecorder* recorder = span_recorder.load(std::memory_order_acquire);
  // Without a recorder the result is an empty Span{} and open is never called.
  if (recorder == nullptr) return Span{};
  const SpanId id =
      recorder->open(target, name, std::span<const Field>(fields.begin(), fields.size()));
  return Span(recorder, id);
}

void record_interval(std::string_view process, std::string_view track, std::string_view name,
                     std::chrono::nanoseconds start, std::optional<std::chrono::nanoseconds> end,
                     std::initializer_list<Field> fields) {
  SpanRecorder* recorder = span_recorder.load(std::memory_order_acquire);
  if (recorder == nullptr) return;
  recorder->interval(Interval{process, track, name, start, end,
                              std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace detail

SpanRecorder* set_span_recorder(SpanRecorder* recorder) {
  // Returns the displaced recorder so the caller can put it back, as ScopedSpanCapture's
  // destructor does.
  return detail::span_recorder.exchange(recorder, std::memory_order_acq_rel);
}

}  // namespace tav_log
