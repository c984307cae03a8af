// The conforming hosts' table.
#include "conforming_hosts.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tav_driver::testing {
namespace {

using tav_package::Application;

// Builds a copy of the scenario application whose device configuration writes are replaced by
// `writes`. The copy is kept for the rest of the program because each step captures a pointer to
// it, not a copy.
const Application& with_config_writes(std::vector<tav_package::DeviceConfigWrite> writes) {
  // Each call appends a new entry and never removes one. The unique_ptr keeps every Application at
  // a fixed address when the vector grows, so references handed out earlier stay valid.
  static std::vector<std::unique_ptr<Application>> kept;
  kept.push_back(std::make_unique<Application>(
      scenario_application([&](Application& app) { app.device_config_writes = writes; })));
  return *kept.back();
}

// Same as with_config_writes, but applies any edit to the scenario application. Its result is kept
// in a separate vector with the same address guarantee.
const Application& edited(const std::function<void(Application&)>& edit) {
  static std::vector<std::unique_ptr<Application>> kept;
  kept.push_back(std::make_unique<Application>(scenario_application(edit)));
  return *kept.back();
}

// The scenario's steps up to and including the load of `app`.
std::vector<Step> loaded(const Application& app,
                         std::vector<std::uint8_t> image = tav_fixtures::r340_init_image()) {
  // The steps hold a pointer to `app`, not a copy, so the application must outlive the steps.
  // Applications from with_config_writes and edited meet this, as does the canonical one. The
  // image is captured by value and replayed as given.
  const auto* a = &app;
  return {
      [](ScenarioHost& h) { return h.initialize(); },
      [image](ScenarioHost& h) { return h.replay(image); },
      [a](ScenarioHost& h) { return h.load(*a); },
  };
}

// Returns the first list followed by `more`. `steps` is taken by value so the caller's list is
// left unchanged.
std::vector<Step> then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Like the step makers below, the step is built here and only calls into the host when the
// scenario runs it. The application pointer must still be valid at that time.
Step session(const Application& app) {
  return [a = &app](ScenarioHost& h) { return h.new_session(*a); };
}
Step start() {
  return [](ScenarioHost& h) { return h.start(); };
}
Step attach() {
  return [](ScenarioHost& h) { return h.attach(); };
}
Step invoke(std::string name) {
  return [name](ScenarioHost& h) { return h.invoke(name); };
}
// The final mark defaults to 23. The table also passes 0 to show a host may use that value.
Step load(const Application& app, std::uint32_t final_mark = 23) {
  return [a = &app, final_mark](ScenarioHost& h) { return h.load(*a, final_mark); };
}

}  // namespace

std::vector<ConformingHost> conforming_hosts() {
  // Entries without a bent application reuse this one, so those steps compare against the same
  // package the tool's scenario loads.
  const Application& app = canonical_scenario_application();
  // The first write goes to an ordinary address and the second to CCSR. No step afterwards reads
  // CCSR back.
  const Application& ccsr_write = with_config_writes({{0x6000, 1}, {CCSR, 0x5A5A0000}});
  const Application& protocol_writes = with_config_writes(
      {{HSP_A, 0x10017}, {PREPARE, 0x800}, {HSP_B, 7}, {XB15, PARKED}, {XB0, PARKED}, {CCSR, 3}});
  const Application& hsp_write_last = with_config_writes({{0x6000, 1}, {HSP_A, 1}});
  // Page 1 appears twice in the attach order (0, 1, 2, 1). The host must still attach and run with
  // it.
  const Application& page_twice = edited([](Application& a) {
    a.host_exchange.attach_order = {0, 1, 2, 1};
  });
  // Moving tile 3's first segment 0x10 bytes lower makes that load fail only after the guard has
  // parked. A good load follows it in the table.
  const Application& not_at_loader_address = edited([](Application& a) {
    // The load fails on this tile after the guard has parked.
    a.tiles[3].segments.front().address -= 0x10;
  });
  // Protocol registers are mixed with plain addresses (0x2068, 0x1000), and CCSR is written with
  // all bits set. The replay must not disturb the later load and session.
  const std::vector<std::uint8_t> protocol_image =
      tav_fixtures::encode_config_image(std::vector<tav_fixtures::ConfigWrite>{{PREPARE, 0x800},
                                                                               {XB0, PARKED},
                                                                               {HSP_A, 1},
                                                                               {CCSR, 0xFFFFFFFF},
                                                                               {0x2068, 0},
                                                                               {XB15, PARKED},
                                                                               {HSP_B, 1},
                                                                               {0x1000, 1}});
  // Here the very first write of the image is to a protocol register, before any ordinary one.
  const std::vector<std::uint8_t> protocol_first_image = tav_fixtures::encode_config_image(
      std::vector<tav_fixtures::ConfigWrite>{{PREPARE, 0}, {0x1000, 1}, {XB0, 0x2}});
  // Encoding an empty list still gives an image; replaying it must leave the card ready for the
  // load.
  const std::vector<std::uint8_t> empty_image =
      tav_fixtures::encode_config_image(std::vector<tav_fixtures::ConfigWrite>{});

  // Each entry pairs a description, used in failure messages, with its step list. Steps wrapped in
  // fails() are the ones expected to be refused; the steps after them must still succeed.
  return {
      {"the tool's own scenario", reattach_scenario()},
      {"a configuration write to CCSR after the load, never read back",
       then(loaded(ccsr_write), {session(ccsr_write), start(), invoke("run")})},
      {"configuration writes to both HSP registers, 0x3044 and the exchange buffers",
       then(loaded(protocol_writes), {session(protocol_writes), start(), invoke("run")})},
      {"a configuration write to 0x302c right before the session starts",
       then(loaded(hsp_write_last), {session(hsp_write_last), start(), invoke("run")})},
      {"an attach order naming a page twice",
       then(loaded(page_twice), {session(page_twice), start(), attach(), invoke("run")})},
      {"load called twice",
       then(loaded(app), {load(app), session(app), start(), invoke("initialize")})},
      {"load called again while a session is attached",
       then(loaded(app), {session(app), start(), invoke("run"), load(app), session(app), start(),
                          invoke("run")})},
      {"a final mark of 0 (the batch count)",
       then(loaded(app), {load(app, 0), session(app), start(), invoke("run")})},
      {"sessions one after another, the second attached without a start",
       then(loaded(app), {session(app), start(), invoke("run"), session(app), attach(),
                          invoke("run"), session(app), start(), invoke("initialize")})},
      {"a second session made while the first lives",
       then(loaded(app),
            {session(app), start(), [&app](ScenarioHost& h) { return h.another_session(app); },
             invoke("run")})},
      {"attach any number of times, and start twice",
       then(loaded(app), {session(app), start(), attach(), attach(), attach(), attach(), start(),
                          attach(), invoke("run")})},
      {"invocation without start",
       then(loaded(app), {session(app), attach(), invoke("run"), invoke("initialize")})},
      {"a call invoked many times",
       then(loaded(app), {session(app), start(), invoke("run"), invoke("run"), invoke("run"),
                          invoke("run"), invoke("run"), invoke("initialize")})},
      {"the streaming call between whole calls",
       then(loaded(app), {session(app), start(), invoke("run"), invoke("stream"), invoke("run")})},
      {"refused invocations followed by good ones",
       then(loaded(app),
            {session(app), fails(invoke("run")), start(), fails(invoke("no such call")),
             fails([](ScenarioHost& h) { return h.invoke("run", 3); }), invoke("run")})},
      {"a load that fails after the guard parked, then a good one",
       then(loaded(app),
            {fails(load(not_at_loader_address)), load(app), session(app), start(), invoke("run")})},
      {"a configuration image that writes protocol registers",
       then(loaded(app, protocol_image), {session(app), start(), invoke("run")})},
      {"a configuration image whose first write is a protocol register",
       then(loaded(app, protocol_first_image), {session(app), start(), invoke("run")})},
      {"an empty configuration image",
       then(loaded(app, empty_image), {session(app), start(), invoke("run")})},
      {"no replay at all",
       {[](ScenarioHost& h) { return h.initialize(); }, load(app), session(app), start(),
        invoke("run")}},
      {"no bring-up and no replay", {load(app), session(app), start(), invoke("run")}},
  };
}

// Card settings every rule must hold under.
}  // namespace tav_driver::testing
