// The in-process reattach scenario and the span names it opens.
#include "run_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_log/span.hpp"
#include "tav_runtime/runtime.hpp"

namespace tav_record_test {
namespace {

// Records the name of each span opened and ignores fields, closes and intervals, so a run's spans
// can be compared as a list.
class SpanNames final : public tav_log::SpanRecorder {
 public:
  tav_log::SpanId open(std::string_view, std::string_view name,
                       std::span<const tav_log::Field>) override {
    // The mutex keeps concurrent opens from appending to names at the same time.
    const std::lock_guard lock(mutex_);
    names.emplace_back(name);
    // The id is the list size after the push, so the first span gets 1, the second 2, and so on.
    return names.size();
  }
  void add(tav_log::SpanId, std::span<const tav_log::Field>) override {}
  void close(tav_log::SpanId) override {}
  void interval(const tav_log::Interval&) override {}
  std::mutex mutex_;
  std::vector<std::string> names;
};

}  // namespace

const tav_package::Application& small_application() {
  // Built once per process: a 64-tile canonical application with the host exchange descriptor
  // placed in it. A failed placement is reported as a test failure, but the application is still
  // returned.
  static const tav_package::Application app = [] {
    tav_fixtures::CanonicalOptions options;
    options.tiles = 64;
    tav_package::Application made = tav_fixtures::canonical_application(options);
    auto placed = tav_emulator::place_host_exchange_descriptor(made);
    EXPECT_TRUE(placed.has_value());
    return made;
  }();
  return app;
}

RunResult reattach_run(tav_driver::Platform& platform, const RunChanges& changes) {
  RunResult result;
  SpanNames names;
  tav_log::SpanRecorder* previous = tav_log::set_span_recorder(&names);
  // The body is a lambda so that each failure can return early, while the previous span recorder
  // is still restored afterwards.
  [&] {
    const auto& app = small_application();
    const auto configuration = tav_fixtures::encode_config_image(tav_fixtures::r340_init_writes());
    auto runtime = tav_runtime::Runtime::open("/dev/tav0", configuration, platform);
    if (!runtime) return void(result.error = runtime.error().display());
    const auto elf = tav_fixtures::bootloader_elf();
    if (!elf) return void(result.error = elf.error());
    if (auto loaded = runtime->load(app, *elf, changes.final_mark); !loaded) {
      return void(result.error = loaded.error().display());
    }
    auto session = runtime->host_session(app);
    if (!session) return void(result.error = session.error().display());
    if (auto started = session->start(); !started) return void(result.error = started.error().display());
    // Attaches twice in one session, the reattach the scenario is named for.
    for (int i = 0; i < 2; ++i) {
      if (auto attached = session->attach(); !attached) {
        return void(result.error = attached.error().display());
      }
    }
    for (std::string_view name : {"initialize", "run", "run"}) {
      const auto& calls = app.host_exchange.calls;
      const auto call = std::ranges::find(calls, name, &tav_package::HostCall::name);
      std::uint64_t length = 0;
      // The input length is the largest end offset among the call's slices: slices at (0, 16) and
      // (32, 8) give 40 bytes, all set to input_fill.
      for (const auto& slice : call->inputs) length = std::max(length, slice.file_offset + slice.size);
      auto output = session->invoke(name, Bytes(length, changes.input_fill));
      if (!output) return void(result.error = output.error().display());
      result.outputs.push_back(std::move(*output));
    }
  }();
  tav_log::set_span_recorder(previous);
  result.spans = std::move(names.names);
  return result;
}

std::unique_ptr<tav_emulator::Card> card() {
  tav_emulator::Settings settings;
  return tav_emulator::make_card(settings);
}

std::filesystem::path temporary_path(const std::string& name) {
  // One mkdtemp directory per process, removed with everything in it by a static destructor at
  // exit.
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-record-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    static struct Remover {
      std::filesystem::path path;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{pattern};
    return std::filesystem::path(pattern);
  }();
  static int counter = 0;
  // The counter prefix keeps repeated names apart: the first call with "run.tavrec" gives
  // "1-run.tavrec", the next gives "2-run.tavrec". Only the path is made, not the file.
  return dir / (std::to_string(++counter) + "-" + name);
}

}  // namespace tav_record_test
