// libFuzzer target: what `tavrec show` makes of arbitrary bytes, as text
// and as JSON, with and without the run's application: never a crash, a
// hang or a read out of bounds; the JSON is always one valid document and
// the text never carries a terminal control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "part_sinks.hpp"
#include "summary.hpp"
#include "tav_record/reader.hpp"

namespace {

// Two calls whose command words a mutated recording may well keep: one of
// an odd number of phases with an output, one of none.
const tav_package::Application& application() {
  static const tav_package::Application app = [] {
    tav_package::Application a;
    tav_package::HostCall run;
    run.name = "run\x1b[2J";
    run.command = 1;
    run.phases = 3;
    run.outputs.push_back({});
    tav_package::HostCall idle;
    idle.name = "idle";
    idle.command = 0;
    idle.phases = 0;
    a.host_exchange.calls = {run, idle};
    return a;
  }();
  return app;
}

bool controls(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const tav_package::Application* app : {static_cast<const tav_package::Application*>(nullptr),
                                              &application()}) {
    auto reader = tav_record::RecordingReader::over(std::span(data, size));
    if (!reader) return 0;
    std::string text = tavrec::header_text(reader->header());
    std::string json = "{" + tavrec::header_json(reader->header()) + "\"parts\": [";
    tavrec::TextSink text_sink([&](std::string_view s) { text += s; });
    tavrec::JsonSink json_sink([&](std::string_view s) { json += s; });
    tavrec::Fanout fanout({&text_sink, &json_sink});
    tavrec::Splitter splitter(fanout, app);
    for (auto events = reader->next(); !events.empty(); events = reader->next()) {
      for (const tav_record::Event& event : events) splitter.add(event);
    }
    const tavrec::Outcome outcome = splitter.finish();
    json += "], \"failure\": " +
            (outcome.failure ? tavrec::json_string(*outcome.failure) : std::string("null")) +
            ", \"ending\": " + tavrec::json_string(reader->ending().describe()) + "}";
    if (!nlohmann::json::accept(json)) std::abort();
    if (controls(text) || (outcome.failure && controls(*outcome.failure))) std::abort();
  }
  return 0;
}
