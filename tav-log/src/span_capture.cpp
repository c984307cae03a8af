// The in-memory span recorder for tests.
#include "tav_log/span_capture.hpp"

#include <algorithm>
#include <ranges>

namespace tav_log {
namespace {

// Searches backwards and returns a pointer into `fields`; both CapturedSpan::field and
// CapturedInterval::field use it.
const Field* find_field(const std::vector<Field>& fields, std::string_view name) {
  // The last one wins: a field added later overrides one given at opening.
  for (const Field& field : std::views::reverse(fields)) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace

const Field* CapturedSpan::field(std::string_view name) const { return find_field(fields, name); }

const Field* CapturedInterval::field(std::string_view name) const {
  return find_field(fields, name);
}

// Installs this capture and keeps the recorder it displaced; the destructor restores that one, so
// nested captures must be destroyed in reverse order of creation.
ScopedSpanCapture::ScopedSpanCapture() : previous_(set_span_recorder(this)) {}

ScopedSpanCapture::~ScopedSpanCapture() { set_span_recorder(previous_); }

SpanId ScopedSpanCapture::open(std::string_view target, std::string_view name,
                               std::span<const Field> fields) {
  std::lock_guard lock(mutex_);
  const std::thread::id thread = std::this_thread::get_id();
  // Each thread has its own stack of open span indices, found by a linear search on thread id; a
  // thread's first span creates its stack.
  auto stack = std::ranges::find(open_, thread, &decltype(open_)::value_type::first);
  if (stack == open_.end()) {
    open_.emplace_back(thread, std::vector<std::size_t>{});
    stack = open_.end() - 1;
  }
  CapturedSpan span;
  span.target = std::string(target);
  span.name = std::string(name);
  span.fields.assign(fields.begin(), fields.end());
  // The parent is the innermost span still open on this thread, and depth is how many are open:
  // with spans 0 and 1 open, a new span gets parent 1 and depth 2.
  if (!stack->second.empty()) span.parent = stack->second.back();
  span.depth = stack->second.size();
  span.thread = thread;
  // One counter serves open and close, so opened_at and closed_at order all calls; it starts at 1,
  // leaving 0 for a span not yet closed.
  span.opened_at = ++sequence_;
  spans_.push_back(std::move(span));
  stack->second.push_back(spans_.size() - 1);
  return spans_.size() - 1;
}

void ScopedSpanCapture::add(SpanId id, std::span<const Field> fields) {
  std::lock_guard lock(mutex_);
  // Ids past the end of spans_ are ignored.
  if (id >= spans_.size()) return;
  spans_[id].fields.insert(spans_[id].fields.end(), fields.begin(), fields.end());
}

void ScopedSpanCapture::close(SpanId id) {
  std::lock_guard lock(mutex_);
  if (id >= spans_.size()) return;
  CapturedSpan& span = spans_[id];
  span.closed = true;
  span.closed_at = ++sequence_;
  for (auto& [thread, stack] : open_) {
    if (thread != span.thread) continue;
    // The id is erased by value rather than popped, so a span closed out of order leaves the rest
    // of its thread's stack in place.
    std::erase(stack, static_cast<std::size_t>(id));
  }
}

void ScopedSpanCapture::interval(const Interval& interval) {
  std::lock_guard lock(mutex_);
  intervals_.push_back(
      CapturedInterval{std::string(interval.process), std::string(interval.track),
                       std::string(interval.name), interval.start, interval.end,
                       std::vector<Field>(interval.fields.begin(), interval.fields.end())});
}

std::vector<std::size_t> ScopedSpanCapture::named(std::string_view name) const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (spans_[i].name == name) found.push_back(i);
  }
  return found;
}

std::vector<std::size_t> ScopedSpanCapture::children(std::size_t parent) const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    // A root span's parent is empty and never equals an index.
    if (spans_[i].parent == parent) found.push_back(i);
  }
  return found;
}

void ScopedSpanCapture::clear() {
  std::lock_guard lock(mutex_);
  spans_.clear();
  intervals_.clear();
  // sequence_ is not reset, so later sequence numbers keep rising.
  open_.clear();
}

}  // namespace tav_log
