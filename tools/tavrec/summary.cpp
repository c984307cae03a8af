// Splitting a recorded run into its parts by what crossed the card
// interface: the secondary ID request ends bring-up, the loader's transport
// (the one large buffer) spans the load, and the session follows. In the
// session, the startup mark and its acknowledgement are the start; every
// other acknowledgement is a phase of an invocation, which begins where the
// card finds the command word (kept by the recorder) and takes as many
// acknowledgements as its call has phases, as the card counts them.
#include "summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"

namespace tavrec {
namespace {

using namespace tav_record;

// The loader's transport is the only buffer this large.
constexpr std::uint64_t TRANSPORT_THRESHOLD = 1u << 20;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

class Splitter {
 public:
  Splitter(const Recording& r, const tav_package::Application* app) : r_(r), app_(app) {}

  Summary run() {
    Summary summary;
    summary.events = r_.events.size();
    open("bring-up", 0);
    for (std::size_t i = 0; i < r_.events.size(); ++i) step(i, r_.events[i]);
    close_child(r_.events.size());
    close_part(r_.events.size());
    summary.parts = std::move(parts_);
    return summary;
  }

 private:
  void open(std::string name, std::size_t at) {
    parts_.push_back(Part{std::move(name), at, at, now_, now_, 0, 0, 0, 0, 0, {}});
  }
  void close_part(std::size_t end) {
    if (parts_.empty()) return;
    Part& p = parts_.back();
    p.last_event = end == 0 ? 0 : end - 1;
    p.end_ns = now_;
  }
  void open_child(std::string name, std::size_t at) {
    close_child(at);
    parts_.back().children.push_back(Part{std::move(name), at, at, now_, now_, 0, 0, 0, 0, 0, {}});
    child_open_ = true;
  }
  void close_child(std::size_t end) {
    close_grandchild(end);
    if (!child_open_) return;
    Part& c = parts_.back().children.back();
    c.last_event = end == 0 ? 0 : end - 1;
    c.end_ns = now_;
    child_open_ = false;
  }
  void open_grandchild(std::string name, std::size_t at) {
    close_grandchild(at);
    parts_.back().children.back().children.push_back(
        Part{std::move(name), at, at, now_, now_, 0, 0, 0, 0, 0, {}});
    grandchild_open_ = true;
  }
  void close_grandchild(std::size_t end) {
    if (!grandchild_open_) return;
    Part& g = parts_.back().children.back().children.back();
    g.last_event = end == 0 ? 0 : end - 1;
    g.end_ns = now_;
    grandchild_open_ = false;
  }
  // The call whose command word the digests after event `at` kept.
  const tav_package::HostCall* call_at(std::size_t at) const {
    for (std::size_t i = at + 1; i < r_.events.size(); ++i) {
      const auto* digest = std::get_if<DigestEvent>(&r_.events[i]);
      if (digest == nullptr) break;
      if (!digest->keeps_whole_range() || digest->length != COMMAND_WORD_BYTES) continue;
      const std::uint32_t word = le32(digest->kept, 0);
      for (const auto& call : app_->host_exchange.calls) {
        if (call.command == word) return &call;
      }
    }
    return nullptr;
  }
  void acknowledgement(std::size_t i) {
    if (startup_pending_) {
      startup_pending_ = false;
      return;
    }
    if (app_ == nullptr) return open_child(fmt::format("phase {}", phases_++), i);
    if (acknowledgements_left_ == 0) {
      const tav_package::HostCall* call = call_at(i);
      if (call == nullptr) {
        open_child("invoke of an unknown command", i);
        acknowledgements_left_ = 1;
      } else {
        open_child(fmt::format("invoke {} #{}", call->name, ++invocations_[call->name]), i);
        // As the card counts them: an odd number of phases with outputs
        // ends with one more acknowledgement for the output.
        acknowledgements_left_ =
            call->phases % 2 == 1 && !call->outputs.empty() ? call->phases + 1 : call->phases;
        if (acknowledgements_left_ == 0) acknowledgements_left_ = 1;
      }
      phase_in_invocation_ = 0;
    }
    open_grandchild(fmt::format("phase {}", phase_in_invocation_++), i);
    --acknowledgements_left_;
  }

  void next_part(std::string name, std::size_t at) {
    close_child(at);
    close_part(at);
    open(std::move(name), at);
  }
  template <class F>
  void count(F&& f) {
    f(parts_.back());
    if (child_open_) f(parts_.back().children.back());
    if (grandchild_open_) f(parts_.back().children.back().children.back());
  }

  void step(std::size_t i, const Event& event) {
    if (const auto* e = std::get_if<NowEvent>(&event)) now_ = e->ns;
    if (const auto* e = std::get_if<PollEvent>(&event)) now_ = e->last_now;
    if (const auto* e = std::get_if<RequestEvent>(&event)) {
      if (e->number == tav_driver::REQUEST_ATTACH_BUFFER && e->result == 0 && e->sent.size() == 16 &&
          le32(e->sent, 4) >= TRANSPORT_THRESHOLD) {
        next_part("load", i);
        transport_ = le32(e->sent, 0);
        in_load_ = true;
        sentinel_taken_ = false;
      } else if (in_load_ && e->result == 0 &&
                 ((e->number == tav_driver::REQUEST_DETACH_BUFFER && e->argument == transport_) ||
                  e->number == tav_driver::REQUEST_DETACH_ALL_BUFFERS)) {
        count([](Part& p) { ++p.requests; });
        in_load_ = false;
        next_part("session", i + 1);
        return;
      } else if (e->number == tav_driver::REQUEST_ATTACH_BUFFER && parts_.back().name != "session" &&
                 parts_.back().name != "load") {
        next_part("session", i);
      }
      count([](Part& p) { ++p.requests; });
      if (e->number == tav_driver::REQUEST_SET_SECONDARY_ID && parts_.back().name == "bring-up") {
        next_part("replay and bootloader", i + 1);
      }
      return;
    }
    if (const auto* e = std::get_if<WriteEvent>(&event)) {
      if (e->value != 0 && e->offset == tav_driver::HSP_SYNC_CONTROL_A && in_load_) {
        const auto* head = i + 1 < r_.events.size() ? std::get_if<DigestEvent>(&r_.events[i + 1])
                                                     : nullptr;
        const bool table = head != nullptr && head->keeps_slot_table();
        const bool sentinel =
            table && std::ranges::all_of(head->kept, [](std::uint8_t b) { return b == 0xFF; });
        if (std::exchange(sentinel_taken_, false)) {
          open_child(fmt::format("final mark {}", e->value), i);
        } else if (sentinel) {
          open_child("sentinel", i);
          sentinel_taken_ = true;
        } else if (table) {
          open_child(fmt::format("batch {}", batches_++), i);
        } else {
          open_child(fmt::format("mark {}", e->value), i);
        }
      } else if (e->value != 0 && e->offset == tav_driver::HSP_SYNC_CONTROL_B &&
                 parts_.back().name == "session") {
        acknowledgement(i);
      } else if (e->value != 0 && e->offset == tav_driver::HSP_SYNC_CONTROL_A &&
                 parts_.back().name == "session") {
        open_child("start", i);
        startup_pending_ = true;
        acknowledgements_left_ = 0;
      }
      count([](Part& p) { ++p.writes; });
      return;
    }
    if (std::holds_alternative<ReadEvent>(event)) return count([](Part& p) { ++p.reads; });
    if (const auto* e = std::get_if<PollEvent>(&event)) {
      return count([&](Part& p) { p.reads += e->count; });
    }
    if (const auto* e = std::get_if<DigestEvent>(&event)) {
      return count([&](Part& p) { p.digested_bytes += e->length; });
    }
    if (const auto* e = std::get_if<PageWriteEvent>(&event)) {
      return count([&](Part& p) { p.card_written_bytes += e->bytes.size(); });
    }
  }

  const Recording& r_;
  const tav_package::Application* app_;
  std::vector<Part> parts_;
  std::int64_t now_ = 0;
  bool child_open_ = false;
  bool grandchild_open_ = false;
  bool startup_pending_ = false;
  bool sentinel_taken_ = false;  // the next load mark is the final one
  std::uint32_t acknowledgements_left_ = 0;
  unsigned phase_in_invocation_ = 0;
  std::map<std::string, unsigned> invocations_;
  bool in_load_ = false;
  std::uint64_t transport_ = 0;
  unsigned batches_ = 0;
  unsigned phases_ = 0;
};

std::string line(const Part& p, std::int64_t origin, int indent) {
  return fmt::format(
      "{:{}}{:<{}} events {}-{}  {:.3f}-{:.3f} ms  requests {}  reads {}  writes {}  shown {} B  "
      "card wrote {} B\n",
      "", indent, p.name, 22 - indent, p.first_event, p.last_event, (p.start_ns - origin) / 1e6,
      (p.end_ns - origin) / 1e6, p.requests, p.reads, p.writes, p.digested_bytes,
      p.card_written_bytes);
}

nlohmann::ordered_json part_json(const Part& p, std::int64_t origin) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["first_event"] = p.first_event;
  j["last_event"] = p.last_event;
  j["start_ms"] = (p.start_ns - origin) / 1e6;
  j["end_ms"] = (p.end_ns - origin) / 1e6;
  j["requests"] = p.requests;
  j["reads"] = p.reads;
  j["writes"] = p.writes;
  j["shown_bytes"] = p.digested_bytes;
  j["card_written_bytes"] = p.card_written_bytes;
  if (!p.children.empty()) {
    auto& children = j["parts"] = nlohmann::ordered_json::array();
    for (const Part& c : p.children) children.push_back(part_json(c, origin));
  }
  return j;
}

std::int64_t origin(const Summary& s) { return s.parts.empty() ? 0 : s.parts.front().start_ns; }

}  // namespace

Summary summarize(const Recording& recording, const tav_package::Application* application) {
  return Splitter(recording, application).run();
}

std::string summary_text(const Recording& r, const Summary& s) {
  std::string out = fmt::format("recording format {} of runtime {}, device {}, package {}\n",
                                r.header.format_version, r.header.runtime_version,
                                r.header.device_node.empty() ? "-" : r.header.device_node,
                                r.header.package_digest
                                    ? fmt::format("{:016x}", *r.header.package_digest)
                                    : std::string("-"));
  out += fmt::format("{} events\n", s.events);
  if (!r.ending.complete()) out += fmt::format("{}\n", r.ending.describe());
  for (const Part& p : s.parts) {
    out += line(p, origin(s), 0);
    for (const Part& c : p.children) {
      out += line(c, origin(s), 2);
      for (const Part& g : c.children) out += line(g, origin(s), 4);
    }
  }
  return out;
}

nlohmann::ordered_json summary_json(const Recording& r, const Summary& s) {
  nlohmann::ordered_json j;
  j["format_version"] = r.header.format_version;
  j["runtime_version"] = r.header.runtime_version;
  j["device_node"] = r.header.device_node;
  j["package_digest"] = r.header.package_digest
                            ? nlohmann::ordered_json(fmt::format("{:016x}", *r.header.package_digest))
                            : nlohmann::ordered_json(nullptr);
  j["events"] = s.events;
  j["ending"] = r.ending.describe();
  auto& parts = j["parts"] = nlohmann::ordered_json::array();
  for (const Part& p : s.parts) parts.push_back(part_json(p, origin(s)));
  return j;
}

}  // namespace tavrec
