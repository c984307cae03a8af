// For tests: a span recorder that keeps every span and interval in memory,
// with the nesting it saw, so a test asserts what a library opened.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tav_log/span.hpp"

namespace tav_log {

struct CapturedSpan {
  std::string target;
  std::string name;
  std::vector<Field> fields;          // opening fields, then added ones
  std::optional<std::size_t> parent;  // index of the enclosing span
  std::size_t depth = 0;
  std::thread::id thread;
  bool closed = false;
  std::uint64_t opened_at = 0;  // sequence numbers of the recorder's calls
  std::uint64_t closed_at = 0;

  // The field of this name, or nullptr.
  const Field* field(std::string_view name) const;
};

struct CapturedInterval {
  std::string process;
  std::string track;
  std::string name;
  std::chrono::nanoseconds start{0};
  std::optional<std::chrono::nanoseconds> end;
  std::vector<Field> fields;

  const Field* field(std::string_view name) const;
};

// Replaces the installed recorder for its lifetime and restores it after.
class ScopedSpanCapture final : public SpanRecorder {
 public:
  ScopedSpanCapture();
  ~ScopedSpanCapture() override;
  ScopedSpanCapture(const ScopedSpanCapture&) = delete;
  ScopedSpanCapture& operator=(const ScopedSpanCapture&) = delete;

  SpanId open(std::string_view target, std::string_view name,
              std::span<const Field> fields) override;
  void add(SpanId span, std::span<const Field> fields) override;
  void close(SpanId span) override;
  void interval(const Interval& interval) override;

  // Spans in the order they were opened.
  const std::vector<CapturedSpan>& spans() const { return spans_; }
  const std::vector<CapturedInterval>& intervals() const { return intervals_; }
  // Indices of the spans with this name, in opening order.
  std::vector<std::size_t> named(std::string_view name) const;
  // Indices of the direct children of span `parent`, in opening order.
  std::vector<std::size_t> children(std::size_t parent) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  SpanRecorder* previous_;
  std::vector<CapturedSpan> spans_;
  std::vector<CapturedInterval> intervals_;
  std::vector<std::pair<std::thread::id, std::vector<std::size_t>>> open_;  // per thread
  std::uint64_t sequence_ = 0;
};

}  // namespace tav_log
