// Whole runs of the real driver against an emulated card, written as a list
// of host steps (bring-up, replay, load, sessions, starts, attachments,
// invocations), so the rule tables can vary the order and number of the
// host's calls and the package it loads. Each run records the outputs the
// host got and the card's fault, if any.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_driver/host_data.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"

namespace tav_driver::testing {

using Done = std::expected<void, DriverError>;

// The registers the scenarios bend or watch, and the parked control value.
constexpr std::uint32_t CCSR = 0x2000;
constexpr std::uint32_t HSP_A = 0x302C;
constexpr std::uint32_t HSP_B = 0x3030;
constexpr std::uint32_t PREPARE = 0x3044;
constexpr std::uint32_t XB0 = 0x5404;
constexpr std::uint32_t XB15 = 0x1B804 + 7 * 0x400;
constexpr std::uint32_t PARKED = 0x7FFFFFA;

// The canonical application on 64 tiles, with the host exchange descriptor
// the card learns its layout from; `edit` changes it first.
inline tav_package::Application scenario_application(
    const std::function<void(tav_package::Application&)>& edit = nullptr) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  tav_package::Application app = tav_fixtures::canonical_application(options);
  if (edit) edit(app);
  (void)tav_emulator::place_host_exchange_descriptor(app);
  return app;
}

inline const tav_package::Application& canonical_scenario_application() {
  static const tav_package::Application app = scenario_application();
  return app;
}

// What a host does with one device: each step returns its error, and the
// outputs of its invocations are kept in order.
class ScenarioHost {
 public:
  explicit ScenarioHost(const Device& device) : device_(device) {}

  [[nodiscard]] Done initialize() { return device_.initialize(); }
  [[nodiscard]] Done replay(
      const std::vector<std::uint8_t>& image = tav_fixtures::r340_init_image()) {
    return device_.replay_configuration(image);
  }
  // Loads `app`, then applies its configuration writes, as the runtime does.
  [[nodiscard]] Done load(const tav_package::Application& app, std::uint32_t final_mark = 23) {
    const auto elf = tav_fixtures::bootloader_elf();
    if (!elf) return std::unexpected(DriverError::invalid("no bootloader fixture"));
    {
      auto loader = Loader::create(device_, *elf);
      if (!loader) return std::unexpected(loader.error());
      if (auto done = loader->load(app, final_mark); !done) return done;
    }
    for (const auto& write : app.device_config_writes) {
      if (auto done = device_.write_config(write.offset, write.value); !done) return done;
    }
    return {};
  }
  // A new session for `app`; the one before, if any, goes first.
  [[nodiscard]] Done new_session(const tav_package::Application& app) {
    session_.reset();
    app_ = &app;
    auto made = HostSession::create(device_, app.host_exchange);
    if (!made) return std::unexpected(made.error());
    session_.emplace(std::move(*made));
    return {};
  }
  // A second session while the first one lives.
  [[nodiscard]] Done another_session(const tav_package::Application& app) {
    auto made = HostSession::create(device_, app.host_exchange);
    if (!made) return std::unexpected(made.error());
    others_.push_back(std::make_unique<HostSession>(std::move(*made)));
    return {};
  }
  void end_session() { session_.reset(); }
  [[nodiscard]] Done start() { return session().start(); }
  [[nodiscard]] Done attach() { return session().attach(); }
  // Invokes `name` with an input of the right length whose bytes depend on
  // how many calls came before, so repeated calls move new data.
  [[nodiscard]] Done invoke(const std::string& name,
                            std::optional<std::size_t> length = std::nullopt) {
    const auto& calls = app_->host_exchange.calls;
    const auto call = std::ranges::find(calls, name, &tav_package::HostCall::name);
    std::size_t size = call == calls.end() ? 0 : host_data_size(call->inputs);
    if (length) size = *length;
    std::vector<std::uint8_t> input(size);
    for (std::size_t i = 0; i < size; ++i) {
      input[i] = static_cast<std::uint8_t>(i * 7 + outputs.size() * 13 + 1);
    }
    auto output = session().invoke(name, input);
    if (!output) return std::unexpected(output.error());
    outputs.push_back(std::move(*output));
    return {};
  }

  std::vector<std::vector<std::uint8_t>> outputs;

 private:
  HostSession& session() { return *session_; }

  const Device& device_;
  const tav_package::Application* app_ = nullptr;
  std::optional<HostSession> session_;
  std::vector<std::unique_ptr<HostSession>> others_;
};

using Step = std::function<Done(ScenarioHost&)>;

// A step that must fail: its failure is the expected outcome.
inline Step fails(Step step) {
  return [step = std::move(step)](ScenarioHost& host) -> Done {
    if (step(host)) return std::unexpected(DriverError::invalid("a step that must fail passed"));
    return {};
  };
}

// The tool's whole scenario: bring-up, replay, load, session start, two
// re-attachments, and the calls "initialize", "run", "run".
inline std::vector<Step> reattach_scenario(
    const tav_package::Application& app = canonical_scenario_application()) {
  const auto* a = &app;
  return {
      [](ScenarioHost& h) { return h.initialize(); },
      [](ScenarioHost& h) { return h.replay(); },
      [a](ScenarioHost& h) { return h.load(*a); },
      [a](ScenarioHost& h) { return h.new_session(*a); },
      [](ScenarioHost& h) { return h.start(); },
      [](ScenarioHost& h) { return h.attach(); },
      [](ScenarioHost& h) { return h.attach(); },
      [](ScenarioHost& h) { return h.invoke("initialize"); },
      [](ScenarioHost& h) { return h.invoke("run"); },
      [](ScenarioHost& h) { return h.invoke("run"); },
  };
}

struct ScenarioOutcome {
  std::unique_ptr<tav_emulator::Card> card;
  Done result;
  std::vector<std::vector<std::uint8_t>> outputs;
};

// Opens the device through `platform` (made over the card; the card
// itself when null), runs `steps` until the first error and closes
// everything, so faults during teardown count too.
inline ScenarioOutcome run_scenario(
    const std::vector<Step>& steps, tav_emulator::Settings settings,
    const std::function<std::unique_ptr<Platform>(tav_emulator::Card&)>& platform = nullptr) {
  ScenarioOutcome out{tav_emulator::make_card(settings), {}, {}};
  std::unique_ptr<Platform> through = platform ? platform(*out.card) : nullptr;
  Platform& reach = through ? *through : static_cast<Platform&>(*out.card);
  {
    auto device = Device::open(out.card->settings().node, reach);
    if (!device) {
      out.result = std::unexpected(device.error());
      return out;
    }
    ScenarioHost host(*device);
    for (const Step& step : steps) {
      out.result = step(host);
      if (!out.result) break;
    }
    out.outputs = std::move(host.outputs);
  }
  return out;
}

}  // namespace tav_driver::testing
