// Where the parts of a recorded run go as the splitter finds them: lines of
// text, one JSON document written as it goes, or several of these at once.
// Each writes through a callback, so nothing but the open parts is held.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary.hpp"
#include "tav_record/events.hpp"

namespace tavrec {

using Write = std::function<void(std::string_view)>;

// "bring-up   events 0-12  0.000-0.010 ms  requests 3 ...": a part with
// steps is named first, its steps follow indented, then its totals.
class TextSink final : public PartSink {
 public:
  explicit TextSink(Write write) : write_(std::move(write)) {}
  void opened(const Part& part) override;
  void closed(const Part& part) override;

 private:
  struct Open {
    Part part;
    bool named = false;  // its heading line was written (it has steps)
  };
  Write write_;
  std::vector<Open> open_;
};

// The parts as a JSON array's elements: a part with steps is written as
// its name and start, its steps, then its totals, so the document streams.
class JsonSink final : public PartSink {
 public:
  explicit JsonSink(Write write) : write_(std::move(write)) {}
  void opened(const Part& part) override;
  void closed(const Part& part) override;

 private:
  struct Open {
    Part part;
    bool started = false;  // its object and "parts" array were begun
    bool first_child = true;
  };
  Write write_;
  std::vector<Open> open_;
  bool first_top_ = true;
};

// Hands each part to several sinks.
class Fanout final : public PartSink {
 public:
  explicit Fanout(std::vector<PartSink*> sinks) : sinks_(std::move(sinks)) {}
  void opened(const Part& part) override {
    for (PartSink* sink : sinks_) sink->opened(part);
  }
  void closed(const Part& part) override {
    for (PartSink* sink : sinks_) sink->closed(part);
  }

 private:
  std::vector<PartSink*> sinks_;
};

// The recording's header as a line of text, and as JSON members (each
// ending with a comma) to open the document with. Texts from the file are
// escaped.
std::string header_text(const tav_record::Header& header);
std::string header_json(const tav_record::Header& header);

// A JSON string, with bytes that are not UTF-8 replaced.
std::string json_string(std::string_view text);

}  // namespace tavrec
