// Spans: named intervals with fields, next to events. A span says how long a
// step took; it nests inside the spans its thread has open. Nothing is built
// unless a recorder is installed: TAV_SPAN then yields an inactive span at
// the cost of one check and no allocation.
//
// Besides the spans of the calling thread, a recorder takes intervals and
// instants whose times the caller already knows, drawn on a named track of a
// named process (the emulated card's side of a run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "tav_log/log.hpp"

namespace tav_log {

using SpanId = std::uint64_t;

// An interval (or an instant, without `end`) on another process's track,
// stamped by the caller on the recorder's clock.
struct Interval {
  std::string_view process;
  std::string_view track;
  std::string_view name;
  std::chrono::nanoseconds start{0};
  std::optional<std::chrono::nanoseconds> end;
  std::span<const Field> fields;
};

// Receives spans; it stamps them on its own clock. Called from any thread.
class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  // Opens a span on the calling thread, inside the innermost span it has open.
  virtual SpanId open(std::string_view target, std::string_view name,
                      std::span<const Field> fields) = 0;
  // Adds fields to a span that is still open.
  virtual void add(SpanId span, std::span<const Field> fields) = 0;
  virtual void close(SpanId span) = 0;
  virtual void interval(const Interval& interval) = 0;
};

// Installs `recorder` (nullptr: none) and returns the one it replaces. The
// caller keeps it alive while it is installed.
SpanRecorder* set_span_recorder(SpanRecorder* recorder);

// Whether spans are recorded at all: the one check an unrecorded span costs.
inline bool spans_enabled();

// An open span, closed when destroyed. An inactive span (nothing recorded)
// holds nothing and does nothing.
class [[nodiscard]] Span {
 public:
  Span() = default;
  Span(SpanRecorder* recorder, SpanId id) : recorder_(recorder), id_(id) {}
  Span(Span&& other) noexcept
      : recorder_(std::exchange(other.recorder_, nullptr)), id_(other.id_) {}
  Span& operator=(Span&& other) noexcept {
    if (this != &other) {
      end();
      recorder_ = std::exchange(other.recorder_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { end(); }

  bool active() const { return recorder_ != nullptr; }

  void add(std::initializer_list<Field> fields) {
    if (recorder_ != nullptr)
      recorder_->add(id_, std::span<const Field>(fields.begin(), fields.size()));
  }
  // Records the error's display text as the field "error".
  template <typename E>
  void fail(const E& error) {
    if (recorder_ != nullptr) add({text("error", error.display())});
  }
  // Records the error of a failed result, closes the span and hands the
  // result back: `return span.end(step());`.
  template <typename T, typename E>
  [[nodiscard]] std::expected<T, E> end(std::expected<T, E> result) {
    if (recorder_ != nullptr && !result) fail(result.error());
    end();
    return result;
  }
  // The same for an error on its way out: `return span.end(std::unexpected(e));`.
  template <typename E>
  std::unexpected<E> end(std::unexpected<E> error) {
    if (recorder_ != nullptr) fail(error.error());
    end();
    return error;
  }
  void end() {
    if (recorder_ != nullptr) std::exchange(recorder_, nullptr)->close(id_);
  }

 private:
  SpanRecorder* recorder_ = nullptr;
  SpanId id_ = 0;
};

namespace detail {
extern std::atomic<SpanRecorder*> span_recorder;
Span open_span(std::string_view target, std::string_view name, std::initializer_list<Field> fields);
void record_interval(std::string_view process, std::string_view track, std::string_view name,
                     std::chrono::nanoseconds start, std::optional<std::chrono::nanoseconds> end,
                     std::initializer_list<Field> fields);
}  // namespace detail

inline bool spans_enabled() {
  return detail::span_recorder.load(std::memory_order_acquire) != nullptr;
}

}  // namespace tav_log

// Opens a span when something records spans; the field expressions are not
// evaluated otherwise.
//   tav_log::Span span = TAV_SPAN("tav_driver", "load application",
//                                 tav_log::number("tile_count", n));
#define TAV_SPAN(target, name, ...)                                                           \
  (::tav_log::spans_enabled() ? ::tav_log::detail::open_span((target), (name), {__VA_ARGS__}) \
                              : ::tav_log::Span{})

// Adds fields to `span` when it is recorded; the expressions are not
// evaluated otherwise.
#define TAV_SPAN_ADD(span, ...)                     \
  do {                                              \
    if ((span).active()) (span).add({__VA_ARGS__}); \
  } while (false)

// Records an interval from `start` to `end` (an instant when `end` is
// std::nullopt) on `track` of `process`, when something records spans.
#define TAV_INTERVAL(process, track, name, start, end, ...)                          \
  do {                                                                               \
    if (::tav_log::spans_enabled()) {                                                \
      ::tav_log::detail::record_interval((process), (track), (name), (start), (end), \
                                         {__VA_ARGS__});                             \
    }                                                                                \
  } while (false)
