// Checking one card: bring-up, configuration, and for validate a load and
// invocations compared byte for byte with the card's output formula.
#include "checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tav_driver/host_data.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_runtime/page_policy.hpp"
#include "tav_runtime/runtime.hpp"
#include "tav_tools/signal_stop.hpp"

namespace tavctl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Passed as CanonicalOptions::tiles by make_workload.
constexpr std::uint32_t QUICK_TILES = 64;
constexpr std::uint32_t FULL_TILES = 2048;

// Non-zero bytes that differ from position to position and call to call, so
// an output that ignores its input or swaps calls does not match.
Bytes input_pattern(std::size_t size, std::size_t seed) {
  // Every byte lands in 1..255, so none is zero. Neighbours differ by 37 and seeds by 101, modulo
  // 255. For seed 1: byte 0 is (0 + 101 + 1) % 255 + 1 = 103, and byte 1 is (37 + 102) % 255 + 1 =
  // 140.
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 37 + seed * 101 + 1) % 255 + 1);
  }
  return bytes;
}

// The first difference between an output and the formula's, or nullopt.
std::optional<std::string> output_difference(const Bytes& got, const Bytes& expected) {
  // Sizes are compared first, so the mismatch below walks two ranges of the same length.
  if (got.size() != expected.size()) {
    return fmt::format("{} output bytes, the formula gives {}", got.size(), expected.size());
  }
  const auto [at, want] = std::ranges::mismatch(got, expected);
  if (at == got.end()) return std::nullopt;
  // Reports the offset and both bytes as two hex digits, as in "output byte 5 is 0x00, the formula
  // gives 0x8c".
  return fmt::format("output byte {} is 0x{:02x}, the formula gives 0x{:02x}", at - got.begin(),
                     *at, *want);
}

CardOutcome failed(std::string reason) {
  CardOutcome outcome;
  outcome.status = Status::Failed;
  outcome.reason = std::move(reason);
  return outcome;
}

// Carries whether the error came from a stop request, so the caller can end the run after this
// card.
CardOutcome driver_failure(std::string_view step, const tav_driver::DriverError& error) {
  CardOutcome outcome = failed(fmt::format("{}: {}", step, error.display()));
  outcome.stopped = tav_driver::is_stopped(error);
  return outcome;
}

// Load, session and invocations on the open card.
CardOutcome run_workload(const tav_runtime::Runtime& runtime, const Materials& materials,
                         const Workload& workload) {
  const tav_package::Application& app = workload.application;
  // Each step returns its first error, prefixed with the step's name; later steps are not tried.
  if (auto loaded = runtime.load(app, materials.bootloader, 0); !loaded) {
    return driver_failure(fmt::format("load of {} tiles", app.tiles.size()), loaded.error());
  }
  auto session = runtime.host_session(app);
  if (!session) return driver_failure("session set-up", session.error());
  if (auto started = session->start(); !started) {
    return driver_failure("session start", started.error());
  }
  for (std::size_t c = 0; c < workload.calls.size(); ++c) {
    const std::string& name = workload.calls[c];
    auto call = session->resolve_call(name);
    if (!call) return driver_failure(fmt::format("call {}", name), call.error());
    // Seed c + 1 gives every call a different input, sized from the call's declared inputs. The
    // expected bytes are predicted from that same input.
    const Bytes input = input_pattern(tav_driver::host_data_size(call->inputs), c + 1);
    auto output = session->invoke(name, input);
    if (!output) return driver_failure(fmt::format("call {}", name), output.error());
    const Bytes expected = tav_emulator::predict_host_output(*call, input, 1);
    if (auto difference = output_difference(*output, expected)) {
      return failed(fmt::format("call {}: {}", name, *difference));
    }
  }
  // A default CardOutcome means passed, with no reason.
  return CardOutcome{};
}

}  // namespace

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Passed:
      return "passed";
    case Status::Failed:
      return "failed";
    case Status::Busy:
      return "busy";
  }
  // Reached only for a value outside the enum, for example one made by a cast; it is reported as
  // failed.
  return "failed";
}

std::expected<Workload, std::string> make_workload(Level level) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = level == Level::Quick ? QUICK_TILES : FULL_TILES;
  Workload workload{tav_fixtures::canonical_application(options), {}};
  // Where a compiler leaves it: the card learns the calls from it.
  if (auto placed = tav_emulator::place_host_exchange_descriptor(workload.application); !placed) {
    return std::unexpected(placed.error());
  }
  for (const tav_package::HostCall& call : workload.application.host_exchange.calls) {
    // Quick keeps only the call named "run"; full keeps every call in the package's order.
    if (level == Level::Full || call.name == "run") workload.calls.push_back(call.name);
  }
  // A quick package without a "run" call ends up here too.
  if (workload.calls.empty()) return std::unexpected(std::string("the package has no calls"));
  return workload;
}

CardOutcome check_card(const tav_driver::CardEntry& card, const Materials& materials,
                       const Workload* workload, tav_driver::Platform* platform) {
  // The time covers the open, any workload and the release.
  const Clock::time_point started = Clock::now();
  CardOutcome outcome;
  {
    tav_runtime::Runtime::OpenOptions options;
    options.platform = platform;
    options.stop = tav_tools::stop_token();
    options.pages = tav_runtime::page_policy_from_environment();
    auto runtime = tav_runtime::Runtime::open(card, materials.configuration, options);
    // A busy card is kept apart from other open failures and carries who holds it. With no
    // workload (health), a successful open stays Passed.
    if (!runtime && runtime.error().kind() == tav_driver::DriverError::Kind::Busy) {
      outcome.status = Status::Busy;
      outcome.reason = runtime.error().display();
      outcome.holder = runtime.error().holder();
    } else if (!runtime) {
      outcome = driver_failure("bring-up and configuration", runtime.error());
    } else if (workload != nullptr) {
      outcome = run_workload(*runtime, materials, *workload);
    }
    // The card is released here, before the time is taken.
  }
  // Taken after the scope closes, so the release of the runtime is included.
  outcome.took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  return outcome;
}

}  // namespace tavctl
