// tavpkg profile, run as the built tool: the summary of profile plans, and the
// trace file checked for what trace viewers rely on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tavpkg_process.hpp"

namespace {

using tavpkg_testing::Outcome;
using tavpkg_testing::slurp;
using tavpkg_testing::tavpkg;

namespace fs = std::filesystem;
using nlohmann::json;
using tav_package::ProfileExchangeActivity;
using tav_package::ProfileStep;
using tav_package::TileProfilePlan;
using Kind = tav_package::ProfileStepKind;
using Activity = tav_package::ProfileExchangeActivityKind;

// In microseconds, as trace times are.
constexpr double PICOSECOND = 1e-6;

// What a trace viewer relies on: the object form; every event has the fields
// of its phase; on each thread, timestamps never go backwards and complete
// slices nest (a slice that starts inside another ends inside it, in the
// double-precision sums the viewers compute). Returns the problems found.
std::vector<std::string> trace_problems(const json& trace) {
  // Problems are collected, not stopped at, so one run reports every faulty event. Only a top
  // level without the array returns at once.
  std::vector<std::string> problems;
  // The bare-array trace form is refused. The CatchWhatViewersTrip test passes json::array() to
  // prove it.
  if (!trace.is_object() || !trace.contains("traceEvents") || !trace["traceEvents"].is_array()) {
    return {"no traceEvents array"};
  }
  // A missing displayTimeUnit defaults to null, which equals neither string, so it is reported.
  const auto unit = trace.value("displayTimeUnit", json());
  if (unit != "ns" && unit != "ms") problems.push_back("displayTimeUnit is not ns or ms");

  // Both maps are keyed by the (pid, tid) track. last_ts holds the latest timestamp seen.
  // open_ends is a stack of the end times of slices still open on that track, innermost last.
  std::map<std::pair<std::int64_t, std::int64_t>, double> last_ts;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<double>> open_ends;
  const auto& events = trace["traceEvents"];
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    const auto fail = [&](const std::string& what) {
      problems.push_back("event " + std::to_string(i) + " " + what + ": " + e.dump());
    };
    // type is a pointer to a json predicate such as &json::is_string. is_object guards contains on
    // events that are not objects.
    const auto has = [&](const char* key, bool (json::*type)() const noexcept) {
      return e.is_object() && e.contains(key) && (e[key].*type)();
    };
    // Every phase needs ph, name and pid. The continue keeps the reads of e["ph"] and e["name"]
    // below to events that have them.
    if (!has("ph", &json::is_string) || !has("name", &json::is_string) ||
        !has("pid", &json::is_number_integer)) {
      fail("lacks ph, name or pid");
      continue;
    }
    const std::string ph = e["ph"];
    // Metadata events carry no time, so they skip the ordering and nesting checks. process_name is
    // the only one allowed without a tid.
    if (ph == "M") {
      const std::string name = e["name"];
      if (!has("args", &json::is_object)) fail("metadata without args");
      if (name != "process_name" && !has("tid", &json::is_number_integer)) fail("lacks tid");
      if ((name == "process_name" || name == "thread_name") &&
          !(e.contains("args") && e["args"].contains("name") && e["args"]["name"].is_string())) {
        fail("names nothing");
      }
      continue;
    }
    // Only complete slices (X) and instants (i) are expected. Any other phase is reported and
    // skipped.
    if (ph != "X" && ph != "i") {
      fail("has an unexpected phase");
      continue;
    }
    if (!has("ts", &json::is_number) || !has("tid", &json::is_number_integer) ||
        !has("cat", &json::is_string) || !has("args", &json::is_object)) {
      fail("lacks ts, tid, cat or args");
      continue;
    }
    // A negative dur counts as no duration, so the nesting arithmetic below never sees one.
    if (ph == "X" && (!has("dur", &json::is_number) || e["dur"].get<double>() < 0)) {
      fail("has no duration");
      continue;
    }
    if (ph == "i" && (!has("s", &json::is_string) || e["s"] != "t")) fail("is not thread-scoped");

    // Ordering covers slices and instants together on a track, in array order. Equal timestamps
    // pass, and only a strictly earlier one fails.
    const std::pair track{e["pid"].get<std::int64_t>(), e["tid"].get<std::int64_t>()};
    const double ts = e["ts"];
    if (auto it = last_ts.find(track); it != last_ts.end() && ts < it->second) {
      fail("goes back in time");
    }
    last_ts[track] = ts;
    // First pop every open slice that ended at or before this start, then require the new end to
    // fit inside the innermost one left. From the checker's own test: the parent at ts 1, dur 2
    // ends at 3, and a slice at ts 2, dur 2 ends at 4. 3 is not <= 2, so the parent stays open,
    // and 4 > 3 fails. A slice starting at exactly 3 would pop it instead.
    if (ph == "X") {
      auto& ends = open_ends[track];
      while (!ends.empty() && ends.back() <= ts) ends.pop_back();
      // The end is ts + dur in double precision, the sum a viewer computes. Rounding that makes
      // touching slices overlap is therefore caught here.
      const double end = ts + e["dur"].get<double>();
      if (!ends.empty() && end > ends.back()) fail("ends after the slice it starts in");
      ends.push_back(end);
    }
  }
  return problems;
}

// The thread id of the track named `name`, or -1.
std::int64_t tid_of(const json& trace, const std::string& name) {
  // The first thread_name entry whose args.name matches wins. The -1 never equals a real tid.
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["args"]["name"] == name) return e["tid"];
  }
  return -1;
}

// Events keep their array order, which the tests rely on when they index slices.
std::vector<json> events_of(const json& trace, const std::string& ph) {
  std::vector<json> out;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == ph) out.push_back(e);
  }
  return out;
}

std::vector<std::string> thread_names(const json& trace) {
  std::vector<std::string> out;
  for (const json& e : events_of(trace, "M")) {
    if (e["name"] == "thread_name") out.push_back(e["args"]["name"]);
  }
  return out;
}

// kernel is always "kern" unless the caller changes it. local_index is left for plan to set.
ProfileStep step(Kind kind, std::vector<ProfileExchangeActivity> activities = {},
                 std::string operation = "op") {
  ProfileStep s;
  s.kind = kind;
  s.operation = std::move(operation);
  s.kernel = "kern";
  s.exchange_activities = std::move(activities);
  return s;
}

ProfileExchangeActivity activity(Activity kind, std::uint32_t start, std::uint32_t end) {
  // Fanout 1, not paired, as the two leading fields, with the kind and the start and end cycles.
  return {1, false, kind, start, end};
}

// A plan whose steps carry the local indices validation asks for.
TileProfilePlan plan(std::uint32_t tile, std::vector<ProfileStep> steps) {
  // Each step's local index is its position in the plan: 0, 1, 2 and so on.
  for (std::uint32_t i = 0; i < steps.size(); ++i) steps[i].local_index = i;
  return {tile, std::move(steps)};
}

class TavpkgProfile : public tavpkg_testing::TavpkgProcess {
 protected:
  // A small valid package (8 tiles) carrying `plans`.
  std::string package_with(std::vector<TileProfilePlan> plans) {
    // The canonical application is shrunk to small code and data. Only its profile plans are
    // replaced. Every call writes plans.tavexe, which the process_name check expects.
    tav_fixtures::CanonicalOptions options;
    options.tiles = 8;
    options.code_bytes = 64;
    options.data_bytes = 64;
    tav_package::Application app = tav_fixtures::canonical_application(options);
    app.profile_tiles = std::move(plans);
    const fs::path pkg = path("plans.tavexe");
    auto written = tav_fixtures::write_package(pkg, app);
    // EXPECT rather than ASSERT, so the path is still returned and the run that follows reports
    // its own failure.
    EXPECT_TRUE(written.has_value()) << written.error();
    return pkg.string();
  }

  // Runs `profile PACKAGE --trace` with `options` and parses the file.
  json trace_of(const std::string& pkg, const std::string& options = "") {
    const fs::path out = path("trace.json");
    // The old trace is removed first, so a run that writes nothing cannot pass by parsing a stale
    // file.
    fs::remove(out);
    Outcome r = run("profile " + pkg + " --trace " + out.string() + " " + options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wrote " + out.string()), std::string::npos) << r.out;
    // Invalid JSON gives a discarded value instead of throwing. Callers check is_discarded.
    return json::parse(slurp(out), nullptr, /*allow_exceptions=*/false);
  }
};

// Each broken trace has one fault: an overlap past its parent, an earlier timestamp (0.5 after 1)
// on the same track, a missing dur, a thread_name without args.name, a missing displayTimeUnit, or
// the bare-array form.
TEST(TraceChecks, CatchWhatViewersTrip) {
  const auto with = [](json events) {
    return json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ns"}};
  };
  const json parent = {{"name", "a"}, {"cat", "c"}, {"ph", "X"}, {"ts", 1.0},
                       {"dur", 2.0},  {"pid", 1},   {"tid", 1},  {"args", json::object()}};
  json overlapping = parent;
  overlapping["ts"] = 2.0;  // ends at 4, after its parent
  json earlier = parent;
  earlier["ts"] = 0.5;
  earlier["dur"] = 0.1;
  json no_duration = parent;
  no_duration.erase("dur");
  json nameless_thread = {{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 1}};
  nameless_thread["args"] = json::object();

  // The valid parent alone must pass, so the checker is not simply rejecting everything.
  EXPECT_TRUE(trace_problems(with({parent})).empty());
  for (const json& broken :
       {with({parent, overlapping}), with({parent, earlier}), with({no_duration}),
        with({nameless_thread}), json{{"traceEvents", {parent}}}, json::array()}) {
    EXPECT_FALSE(trace_problems(broken).empty()) << broken.dump();
  }
}

TEST_F(TavpkgProfile, HandMadePlanBecomesTheExpectedSlices) {
  // At 100 MHz a cycle is 0.01 us, so activities at cycles 100–300, 300–350 and 350–500 become
  // 1.0–3.0, 3.0–3.5 and 3.5–5.0. The step spans 1.0–5.0, from its first start to its last end.
  ProfileStep exchange = step(Kind::Exchange,
                              {{2, true, Activity::Send, 100, 300},
                               {0, false, Activity::PartnerBusy, 300, 350},
                               {3, true, Activity::Receive, 350, 500}},
                              "all_reduce");
  exchange.kernel = "ring";
  exchange.phase = 3;
  exchange.epoch = 7;
  // The repeated "peer" key becomes an array ["2", "5"] in the trace, while the single "layer"
  // stays a string.
  exchange.metadata = {{"layer", "4"}, {"peer", "2"}, {"peer", "5"}};
  const std::string pkg = package_with(
      {plan(5, {exchange, step(Kind::Compute, {}, "matmul"),
                step(Kind::Exchange, {activity(Activity::Receive, 600, 650)}, "gather")})});

  const json trace = trace_of(pkg, "--clock-mhz 100");
  ASSERT_FALSE(trace.is_discarded());
  EXPECT_EQ(trace_problems(trace), std::vector<std::string>{});
  EXPECT_EQ(thread_names(trace), std::vector<std::string>{"tile 5"});
  const std::int64_t tid = tid_of(trace, "tile 5");
  // The first metadata event names the process after the package's file name, not its full path.
  const auto process = events_of(trace, "M").front();
  EXPECT_EQ(process["name"], "process_name");
  EXPECT_EQ(process["args"]["name"], "profile plans: plans.tavexe");

  struct Slice {
    std::string name;
    double ts;
    double end;
  };
  // 100 MHz: a cycle is 0.01 us.
  const std::vector<Slice> expected = {{"all_reduce", 1.0, 5.0},  {"send", 1.0, 3.0},
                                       {"partnerBusy", 3.0, 3.5}, {"receive", 3.5, 5.0},
                                       {"gather", 6.0, 6.5},      {"receive", 6.0, 6.5}};
  // Each step's slice comes before its own activities, which is the order of the expected list.
  const auto slices = events_of(trace, "X");
  ASSERT_EQ(slices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(slices[i].dump());
    EXPECT_EQ(slices[i]["name"], expected[i].name);
    EXPECT_EQ(slices[i]["tid"], tid);
    EXPECT_DOUBLE_EQ(slices[i]["ts"].get<double>(), expected[i].ts);
    EXPECT_DOUBLE_EQ(slices[i]["ts"].get<double>() + slices[i]["dur"].get<double>(),
                     expected[i].end);
  }

  // The step's details are on the step's slice, once; its activities carry
  // only their own and the step's index.
  const json& whole = slices[0]["args"];
  EXPECT_EQ(whole["operation"], "all_reduce");
  EXPECT_EQ(whole["kernel"], "ring");
  EXPECT_EQ(whole["phase"], 3);
  EXPECT_EQ(whole["epoch"], 7);
  EXPECT_EQ(whole["metadata"], (json{{"layer", "4"}, {"peer", json::array({"2", "5"})}}));
  const json& send = slices[1]["args"];
  EXPECT_EQ(send["fanout"], 2);
  EXPECT_EQ(send["paired"], true);
  // An activity links back to its step only through "step", which equals the step's local_index.
  EXPECT_EQ(send["step"], whole["local_index"]);
  for (const char* repeated : {"operation", "kernel", "phase", "epoch", "metadata"}) {
    EXPECT_FALSE(send.contains(repeated)) << repeated;
  }
  EXPECT_EQ(slices[2]["args"]["paired"], false);
  EXPECT_EQ(slices[0]["cat"], "exchange");
  EXPECT_EQ(slices[0]["args"]["activities"], 3);

  // The compute step has no activities: an instant where the exchange ended.
  const auto instants = events_of(trace, "i");
  // The compute step lies between the two exchange steps. With no activities it becomes an instant
  // at 5.0, where the previous exchange ended (cycle 500).
  ASSERT_EQ(instants.size(), 1u);
  EXPECT_EQ(instants[0]["name"], "matmul");
  EXPECT_EQ(instants[0]["cat"], "compute");
  EXPECT_EQ(instants[0]["tid"], tid);
  EXPECT_DOUBLE_EQ(instants[0]["ts"].get<double>(), 5.0);

  // The default clock is 1000 MHz: a cycle is a nanosecond.
  const json by_default = trace_of(pkg);
  EXPECT_EQ(by_default["otherData"]["clock_mhz"], 1000);
  const auto at_default = events_of(by_default, "X");
  ASSERT_EQ(at_default.size(), expected.size());
  const auto end = [](const json& e) { return e["ts"].get<double>() + e["dur"].get<double>(); };
  EXPECT_NEAR(at_default[0]["ts"].get<double>(), 0.1, PICOSECOND);
  EXPECT_NEAR(end(at_default[0]), 0.5, PICOSECOND);
  // Where viewers add ts and dur in double precision (0.1 + 0.2 is not 0.3),
  // touching activities still meet exactly and the last ends with its step.
  EXPECT_EQ(end(at_default[1]), at_default[2]["ts"].get<double>());
  EXPECT_EQ(end(at_default[2]), at_default[3]["ts"].get<double>());
  EXPECT_EQ(end(at_default[3]), end(at_default[0]));
}

// A hostile plan: steps with much metadata and many activities each. The
// trace must grow with the package, not with metadata times activities: a
// step's metadata is written once, on its own slice.
TEST_F(TavpkgProfile, TraceGrowsInStepWithThePackage) {
  // Each step has 400 five-cycle sends spaced 10 cycles apart, so one step covers about 4000
  // cycles. A base of i * 10000 keeps steps from overlapping. The 400 metadata entries of 32 bytes
  // make most of each step's package size.
  const auto hostile_step = [](std::uint32_t base) {
    std::vector<ProfileExchangeActivity> activities;
    for (std::uint32_t i = 0; i < 400; ++i) {
      activities.push_back(activity(Activity::Send, base + 10 * i, base + 10 * i + 5));
    }
    ProfileStep s = step(Kind::Exchange, std::move(activities), "hostile");
    for (int i = 0; i < 400; ++i) {
      s.metadata.push_back({"key" + std::to_string(i), std::string(32, 'm')});
    }
    return s;
  };
  // Package and trace size with `steps` hostile steps on one tile.
  const auto sizes = [&](std::uint32_t steps) {
    std::vector<ProfileStep> list;
    // All steps sit on tile 2 of the small 8-tile package.
    for (std::uint32_t i = 0; i < steps; ++i) list.push_back(hostile_step(i * 10000));
    const std::string pkg = package_with({plan(2, std::move(list))});
    const json trace = trace_of(pkg);
    EXPECT_EQ(trace_problems(trace), std::vector<std::string>{});
    return std::pair<double, double>(static_cast<double>(fs::file_size(pkg)),
                                     static_cast<double>(fs::file_size(path("trace.json"))));
  };
  const auto [small_package, small_trace] = sizes(1);
  const auto [large_package, large_trace] = sizes(5);
  // Taking the difference between 5 steps and 1 step cancels the fixed cost of the canonical
  // application and the trace header. Only the cost per added step is compared.
  const double package_growth = large_package - small_package;
  const double trace_growth = large_trace - small_trace;
  // The ratio below would be meaningless if the package did not grow.
  ASSERT_GT(package_growth, 0);
  // About 3 trace bytes per package byte here; repeating the metadata on
  // every activity would give about 400.
  EXPECT_LT(trace_growth / package_growth, 16.0)
      << "package grew " << package_growth << " bytes, trace " << trace_growth;
}

TEST_F(TavpkgProfile, TouchingSlicesMeetExactlyAtEveryClock) {
  // Near cycle 0 a plain difference of end and start misses by one unit in
  // the last place: at 1000 MHz, 0.001 + (0.009 - 0.001) is 0.009000000000000001.
  const std::string pkg =
      package_with({plan(3, {step(Kind::Exchange, {activity(Activity::Send, 1, 9),
                                                   activity(Activity::PartnerBusy, 9, 13),
                                                   activity(Activity::Receive, 13, 14)})})});
  for (const char* clock : {"1000", "1", "3", "7", "1330", "100000"}) {
    SCOPED_TRACE(clock);
    const json trace = trace_of(pkg, std::string("--clock-mhz ") + clock);
    EXPECT_EQ(trace_problems(trace), std::vector<std::string>{});
    const auto slices = events_of(trace, "X");
    // One step slice plus its three activities.
    ASSERT_EQ(slices.size(), 4u);
    const auto end = [](const json& e) { return e["ts"].get<double>() + e["dur"].get<double>(); };
    EXPECT_EQ(end(slices[1]), slices[2]["ts"].get<double>());
    EXPECT_EQ(end(slices[2]), slices[3]["ts"].get<double>());
    EXPECT_EQ(end(slices[3]), end(slices[0]));
  }
}

TEST_F(TavpkgProfile, SummaryCountsStepsAndCyclesPerTile) {
  // Plans are given as tiles 6, 2, 4, but the table lists them by tile number. Tile 2's exchange
  // cycles are 300 + 400 = 700, summed without merging the overlap. The total is 800, so tile 2
  // has 700 / 800 = 87.5%. There are 4 + 2 + 0 = 6 steps. Tile 4 is in the table but not in the
  // ranking.
  const std::string pkg = package_with({
      plan(6, {step(Kind::Exchange, {activity(Activity::Send, 0, 100)}), step(Kind::Compute),
               step(Kind::Compute), step(Kind::Idle)}),
      plan(2, {step(Kind::Exchange,
                    {activity(Activity::Send, 0, 300), activity(Activity::Receive, 200, 600)}),
               step(Kind::Synchronization)}),
      plan(4, {}),
  });
  Outcome r = run("profile " + pkg);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "profile plans: 3 tiles, 6 steps, 3 exchange activities, 800 exchange cycles\n"
            "      tile  exchange  compute  synchronization  idle  activities  exchange cycles\n"
            "         2         1        0                1     0           2              700\n"
            "         4         0        0                0     0           0                0\n"
            "         6         1        2                0     1           1              100\n"
            "tiles with the most exchange cycles:\n"
            "  tile 2: 700 cycles (87.5% of all)\n"
            "  tile 6: 100 cycles (12.5% of all)\n");

  // An empty plan list is not an error: it exits 0 with a single line.
  Outcome none = run("profile " + package_with({}));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no profile plans\n");
}

TEST_F(TavpkgProfile, BadPlansStillGiveValidTraces) {
  constexpr std::uint32_t MAX = UINT32_MAX;
  struct Case {
    const char* name;
    std::vector<TileProfilePlan> plans;
    const char* options;
    std::function<void(const json&)> expect;
    const char* summary;  // a line the summary must hold
  };
  // 200 identical sends of 10 cycles each, used twice. That gives 2 step slices plus 400 activity
  // slices, and 400 × 10 = 4000 cycles.
  std::vector<ProfileExchangeActivity> pile(200, activity(Activity::Send, 10, 20));
  const std::vector<Case> cases = {
      {"end before start",
       {plan(0, {step(Kind::Exchange, {activity(Activity::Send, 500, 100),
                                       activity(Activity::Receive, 500, 700)})})},
       "",
       [](const json& t) {
         // The send that runs from 500 back to 100 is clamped to zero length at its start: 0.5 us
         // at 1000 MHz. It keeps its end_cycle in args and is counted on its step and in
         // otherData.
         const auto slices = events_of(t, "X");
         ASSERT_EQ(slices.size(), 3u);
         EXPECT_EQ(slices[0]["args"]["clamped_activities"], 1);
         // Zero length, inside its step and before the sibling starting there.
         const json& clamped = slices[1];
         EXPECT_EQ(clamped["name"], "send");
         EXPECT_NEAR(clamped["ts"].get<double>(), 0.5, PICOSECOND);
         EXPECT_EQ(clamped["dur"].get<double>(), 0.0);
         EXPECT_TRUE(clamped["args"].contains("clamped"));
         EXPECT_EQ(clamped["args"]["end_cycle"], 100);
         EXPECT_EQ(t["otherData"]["clamped_activities"], 1);
       },
       "tile 0: 1 of 2 activities end before they start; counted as 0 cycles"},
      {"largest cycle values",
       {plan(1, {step(Kind::Exchange, {activity(Activity::Send, 0, MAX)}),
                 step(Kind::Exchange, {activity(Activity::Receive, MAX - 15, MAX)}),
                 step(Kind::Idle)})},
       "--clock-mhz 1",
       [](const json& t) {
         // At 1 MHz a cycle is one microsecond, so UINT32_MAX cycles is 4294967295 us, which a
         // double holds exactly. The two activities add up to 4294967295 + 15 = 4294967310 cycles.
         const auto slices = events_of(t, "X");
         ASSERT_EQ(slices.size(), 4u);
         EXPECT_EQ(slices[0]["ts"].get<double>() + slices[0]["dur"].get<double>(), 4294967295.0);
         EXPECT_EQ(slices[2]["ts"].get<double>(), 4294967280.0);
         EXPECT_EQ(events_of(t, "i").at(0)["ts"].get<double>(), 4294967295.0);
       },
       // More than 32 bits hold: the sum does not wrap.
       "profile plans: 1 tiles, 3 steps, 2 exchange activities, 4294967310 exchange cycles"},
      {"empty steps and an empty plan",
       {plan(0, {step(Kind::Exchange), step(Kind::Idle)}), plan(3, {})},
       "",
       [](const json& t) {
         // Steps with no activities and the empty plan draw no slices. Both exchange and idle
         // steps become instants, and the empty plan gets a "no steps" instant on its own tile's
         // track.
         EXPECT_TRUE(events_of(t, "X").empty());
         EXPECT_EQ(thread_names(t), (std::vector<std::string>{"tile 0", "tile 3"}));
         const auto instants = events_of(t, "i");
         ASSERT_EQ(instants.size(), 3u);
         EXPECT_EQ(instants[2]["name"], "no steps");
         EXPECT_EQ(instants[2]["tid"], tid_of(t, "tile 3"));
       },
       "         3         0        0                0     0           0                0"},
      {"overlapping activities and steps",
       {plan(0, {step(Kind::Exchange,
                      {activity(Activity::Send, 10, 20), activity(Activity::Receive, 15, 30)}),
                 step(Kind::Exchange, {activity(Activity::PartnerBusy, 25, 40)})})},
       "",
       [](const json& t) {
         // Two step slices plus three activities. The receive at 15–30 overlaps the send, so the
         // overlapping slices go on a second track named "tile 0 (overlap 1)". The cycles are 10 +
         // 15 + 15 = 40.
         EXPECT_EQ(events_of(t, "X").size(), 5u);
         const auto names = thread_names(t);
         ASSERT_GE(names.size(), 2u);
         EXPECT_EQ(names[0], "tile 0");
         EXPECT_EQ(names[1], "tile 0 (overlap 1)");
       },
       "         0         2        0                0     0           3               40"},
      {"a pile of identical activities",
       {plan(2, {step(Kind::Exchange, pile), step(Kind::Exchange, pile)})},
       "--clock-mhz 100000",
       [](const json& t) { EXPECT_EQ(events_of(t, "X").size(), 402u); },
       "         2         2        0                0     0         400             4000"},
  };
  // Each case must give a well-formed trace, pass its own checks, and have its line appear in the
  // plain summary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = package_with(c.plans);
    const json trace = trace_of(pkg, c.options);
    ASSERT_FALSE(trace.is_discarded());
    EXPECT_EQ(trace_problems(trace), std::vector<std::string>{});
    c.expect(trace);
    Outcome summary = run("profile " + pkg);
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find(c.summary), std::string::npos) << summary.out;
  }
}

TEST_F(TavpkgProfile, CanonicalPlansDrawOneTrackPerTileWithNestedExchanges) {
  const std::string pkg = path("canonical.tavexe").string();
  // A 64-tile canonical package carries plans for tiles 0 to 7. Each has four exchange steps named
  // exchange0 to exchange3 with three activities each: 16 slices per track, and 8 × 4 × 3 = 96
  // activities. The other 72 of the 104 steps draw no slices.
  ASSERT_EQ(run("make-package " + pkg + " --tiles 64").status, 0);
  const json trace = trace_of(pkg);
  ASSERT_FALSE(trace.is_discarded());
  EXPECT_EQ(trace_problems(trace), std::vector<std::string>{});
  const auto names = thread_names(trace);
  ASSERT_EQ(names.size(), 8u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "tile " + std::to_string(i));
  // Every exchange step holds its send, partner-busy and receive activities.
  std::map<std::int64_t, std::vector<std::string>> per_track;
  for (const json& e : events_of(trace, "X")) per_track[e["tid"]].push_back(e["name"]);
  for (const auto& [tid, slices] : per_track) {
    ASSERT_EQ(slices.size(), 16u) << tid;
    for (std::size_t i = 0; i < slices.size(); i += 4) {
      EXPECT_EQ(slices[i], "exchange" + std::to_string(i / 4));
      EXPECT_EQ(slices[i + 1], "send");
      EXPECT_EQ(slices[i + 2], "partnerBusy");
      EXPECT_EQ(slices[i + 3], "receive");
    }
  }
  Outcome summary = run("profile " + pkg);
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_NE(summary.out.find("profile plans: 8 tiles, 104 steps, 96 exchange activities"),
            std::string::npos)
      << summary.out;
}

TEST_F(TavpkgProfile, UsageErrorsExitTwoAndHelpNamesClockAndBadPlans) {
  const std::string pkg = package_with({});
  const std::string out = path("t.json").string();
  // The bad invocations are: a missing or extra package, --trace without a file, an unknown flag,
  // --clock-mhz without --trace, and clocks of 0, 100001, 1.5 or none. No rejected run may create
  // the trace file.
  for (const std::string& args : std::vector<std::string>{
           "profile", "profile " + pkg + " " + pkg, "profile " + pkg + " --trace",
           "profile " + pkg + " --bogus", "profile " + pkg + " --clock-mhz 100",
           "profile " + pkg + " --trace " + out + " --clock-mhz 0",
           "profile " + pkg + " --trace " + out + " --clock-mhz 100001",
           "profile " + pkg + " --trace " + out + " --clock-mhz 1.5",
           "profile " + pkg + " --trace " + out + " --clock-mhz"}) {
    SCOPED_TRACE(args);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: tavpkg profile"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(out));

  Outcome help = run("profile --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("default is 1000 MHz"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("ends before it starts"), std::string::npos) << help.out;

  // Failures at run time exit 1, not 2: an unreadable package, or a trace path whose directory
  // does not exist.
  Outcome missing = run("profile " + path("absent").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("I/O error"), std::string::npos) << missing.err;

  Outcome unwritable = run("profile " + pkg + " --trace " + path("no/such/dir/t.json").string());
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

}  // namespace
