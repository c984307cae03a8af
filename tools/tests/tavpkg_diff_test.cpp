// tavpkg diff, run as the built tool: identical packages, packages that
// differ in one place each, unrelated packages, and inputs it must refuse.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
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
using tav_package::Application;

// Formats the 64-bit XXH3 hash of the bytes as 16 zero-padded lowercase hex digits. The expected
// JSON and text compare against this string, so it has to match the tool's own digest format
// exactly; for example, a hash of 0xab gives "00000000000000ab".
std::string digest(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
}

// Ten tiles: enough for profile plans (tiles 0-7) and bindings (tiles 0-3)
// to leave tiles 8 and 9 free to move, drop or copy.
Application base() {
  // A fresh build on each call, so two calls yield equal applications; the first test relies on
  // this to write a separate but identical copy.
  tav_fixtures::CanonicalOptions options;
  options.tiles = 10;
  return tav_fixtures::canonical_application(options);
}

// Adds two helpers on top of TavpkgProcess, whose dir_ and run() the tests use to place package
// files and to run the built tool.
class TavpkgDiff : public tavpkg_testing::TavpkgProcess {
 protected:
  // Uses EXPECT instead of ASSERT because gtest's ASSERT macros only work in functions returning
  // void. The path is returned even when writing fails, and the later run then reports the bad
  // file.
  std::string write(const std::string& name, const Application& app) {
    const fs::path p = dir_ / name;
    auto ok = tav_fixtures::write_package(p, app);
    EXPECT_TRUE(ok.has_value()) << ok.error();
    return p.string();
  }
  // Builds the argument string for run(); --json is appended after the two paths, matching the
  // usage line "diff A B [--json]".
  std::string diff_args(const std::string& a, const std::string& b, bool json) {
    return "diff " + a + " " + b + (json ? " --json" : "");
  }
};

// Comparing a file with itself and with a separately written equal copy must both count as the
// same package: exit 0, one exact stdout line, empty stderr, and in JSON an empty changes object.
TEST_F(TavpkgDiff, APackageMatchesItselfAndAnEqualCopy) {
  const std::string a = write("a.tavexe", base());
  const std::string copy = write("copy.tavexe", base());
  for (const std::string& b : {a, copy}) {
    SCOPED_TRACE(b);
    Outcome text = run(diff_args(a, b, false));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, a + " and " + b + " are the same package\n");
    EXPECT_EQ(text.err, "");

    // The JSON form echoes both paths exactly as given, so a and b can be compared as plain
    // strings.
    Outcome js = run(diff_args(a, b, true));
    ASSERT_EQ(js.status, 0) << js.err;
    const json j = json::parse(js.out);
    EXPECT_EQ(j["a"], a);
    EXPECT_EQ(j["b"], b);
    EXPECT_EQ(j["same"], true);
    EXPECT_EQ(j["changes"], json::object());
  }
}

// One edit that should show up in exactly one group. expected is compared for equality with the
// JSON value at pointer, while text is searched for as a substring of the text output.
struct OnePlace {
  const char* name;
  std::function<void(Application&)> change;
  const char* group;    // the only group of the difference
  const char* pointer;  // where in the JSON changes the difference shows
  json expected;        // what it holds there
  const char* text;     // lines the text form holds (indented as printed)
};

// Builds the cases from a fresh base so the expected digests can be computed from the base's own
// bytes. The a-side values written in the expected JSON (0x4c010, "tavc 2.1.0", 1536 and so on)
// are the fixture's, so these cases depend on the fixture's contents.
std::vector<OnePlace> one_place_cases() {
  const Application b = base();
  const auto& code4 = b.tiles[4].segments[0].data;
  std::vector<std::uint8_t> code4_changed(code4.begin(), code4.end());
  // Mirrors the "segment contents" edit below (byte 100 xor 0x5a), so digest(code4_changed) is the
  // b-side digest the tool should print.
  code4_changed[100] ^= 0x5a;
  const auto& data1 = b.tiles[1].segments[1].data;
  // Mirrors resize(1000) in the "segment data size" case. The base segment holds 1024 bytes, so
  // the first 1000 exist.
  const std::vector<std::uint8_t> data1_short(data1.begin(), data1.begin() + 1000);
  const std::vector<std::uint8_t> extra{1, 2, 3, 4};

  // Moving or growing a segment also changes the tile's image_bytes by the same amount. The
  // address moves from 0x4c900 to 0x4ca00, which is 256 bytes, and image bytes go from 3824 to
  // 4080. Memory size grows from 1536 to 1600, which is 64, and image bytes go from 3824 to 3888.
  return {
      {"compiler version", [](Application& a) { a.compiler_version = "tavc 2.2.0"; }, "header",
       "/header", json{{"compiler_version", {{"a", "tavc 2.1.0"}, {"b", "tavc 2.2.0"}}}},
       "header:\n  compiler version: \"tavc 2.1.0\" -> \"tavc 2.2.0\"\n"},
      {"tile added",
       [](Application& a) {
         // A copy of tile 9 with a new physical number: tiles are reported by physical tile, so
         // this shows as "added: [10]" and not as a change to tile 9.
         a.tiles.push_back(a.tiles[9]);
         a.tiles.back().physical_tile = 10;
       },
       "tiles", "/tiles", json{{"added", {10}}}, "tiles:\n  tiles added: 10\n"},
      {"tile removed", [](Application& a) { a.tiles.pop_back(); }, "tiles", "/tiles",
       json{{"removed", {9}}}, "tiles:\n  tiles removed: 9\n"},
      {"tile order", [](Application& a) { std::swap(a.tiles[8], a.tiles[9]); }, "tiles", "/tiles",
       json{{"order_changed", true}}, "tiles:\n  tile order changed\n"},
      {"tile entry point", [](Application& a) { a.tiles[6].entry_point = 0x4c020; }, "tiles",
       "/tiles/changed",
       json::array({{{"physical_tile", 6}, {"entry_point", {{"a", 0x4c010}, {"b", 0x4c020}}}}}),
       "  tile 6:\n    entry point: 0x4c010 -> 0x4c020\n"},
      {"segment address", [](Application& a) { a.tiles[2].segments[1].address = 0x4ca00; }, "tiles",
       "/tiles/changed",
       json::array(
           {{{"physical_tile", 2},
             {"image_bytes", {{"a", 3824}, {"b", 4080}}},
             {"segments",
              {{"changed", {{{"index", 1}, {"address", {{"a", 0x4c900}, {"b", 0x4ca00}}}}}}}}}}),
       "  tile 2:\n    image bytes: 3824 -> 4080\n    segment 1:\n      address: 0x4c900 -> "
       "0x4ca00\n"},
      {"segment memory size", [](Application& a) { a.tiles[1].segments[1].memory_size = 1600; },
       "tiles", "/tiles/changed",
       json::array(
           {{{"physical_tile", 1},
             {"image_bytes", {{"a", 3824}, {"b", 3888}}},
             {"segments",
              {{"changed", {{{"index", 1}, {"memory_size", {{"a", 1536}, {"b", 1600}}}}}}}}}}),
       "    segment 1:\n      memory size: 1536 -> 1600\n"},
      {"segment data size", [](Application& a) { a.tiles[1].segments[1].data.edit().resize(1000); },
       "tiles", "/tiles/changed/0/segments/changed",
       json::array({{{"index", 1},
                     {"data_size", {{"a", 1024}, {"b", 1000}}},
                     {"digest", {{"a", digest(data1)}, {"b", digest(data1_short)}}}}}),
       "      data size: 1024 -> 1000\n"},
      {"segment contents", [](Application& a) { a.tiles[4].segments[0].data.edit()[100] ^= 0x5a; },
       "tiles", "/tiles/changed",
       json::array({{{"physical_tile", 4},
                     {"segments",
                      {{"changed",
                        {{{"index", 0},
                          {"digest", {{"a", digest(code4)}, {"b", digest(code4_changed)}}}}}}}}}}),
       "    segment 0:\n      contents: "},
      {"segment added",
       [=](Application& a) {
         // Captured by value ([=]) because extra is a local of one_place_cases and the lambda runs
         // after that function returns. Tile 3 already has segments 0 and 1, so the new one is
         // reported as index 2, with its address, memory size, data bytes and flags.
         a.tiles[3].segments.push_back({0xd0000, 16, extra, 6});
       },
       "tiles", "/tiles/changed/0/segments/added",
       json::array({{{"index", 2},
                     {"address", 0xd0000},
                     {"memory_size", 16},
                     {"data_size", 4},
                     {"digest", digest(extra)},
                     {"flags", 6}}}),
       "    segment 2 added: address=0xd0000 memory_size=16 data_size=4 digest="},
      {"segment removed", [](Application& a) { a.tiles[5].segments.pop_back(); }, "tiles",
       "/tiles/changed/0/segments/removed/0/index", 1, "    segment 1 removed: address=0x4c900"},
      {"host page size", [](Application& a) { a.host_exchange.pages[2].size = 8192; },
       "host_exchange", "/host_exchange",
       json{{"pages", {{"changed", {{{"index", 2}, {"size", {{"a", 4096}, {"b", 8192}}}}}}}}},
       "host exchange:\n  page 2:\n    size: 4096 -> 8192\n"},
      {"host page added",
       [](Application& a) {
         // A page given as {index, size}; index 3 follows the existing pages 0 to 2.
         a.host_exchange.pages.push_back({3, 256});
       },
       "host_exchange", "/host_exchange/pages", json{{"added", {{{"index", 3}, {"size", 256}}}}},
       "  page 3 added: size=256\n"},
      {"attach order",
       [](Application& a) {
         // attach_order is reported as one field holding both whole lists, [0, 1, 2] -> [2, 0, 1],
         // not as added or removed items.
         a.host_exchange.attach_order = {2, 0, 1};
       },
       "host_exchange", "/host_exchange",
       json{{"attach_order", {{"a", {0, 1, 2}}, {"b", {2, 0, 1}}}}},
       "  attach order: [0, 1, 2] -> [2, 0, 1]\n"},
      {"startup mark", [](Application& a) { a.host_exchange.startup_mark = 3; }, "host_exchange",
       "/host_exchange", json{{"startup_mark", {{"a", 1}, {"b", 3}}}}, "  startup mark: 1 -> 3\n"},
      {"call added",
       [](Application& a) {
         // Copy call 1 ("run") so the new call carries the same fields, which the expected text
         // lists as command=2 phases=2 and so on.
         a.host_exchange.calls.push_back(a.host_exchange.calls[1]);
         // Calls are reported by name, so giving the copy a new name makes it an added call rather
         // than a changed one.
         a.host_exchange.calls.back().name = "run2";
       },
       "host_exchange", "/host_exchange/calls/added/0/name", "run2",
       "  call \"run2\" added: command=2 phases=2 invocations=1 inputs=[page=1 page_offset=64 "
       "file_offset=0 size=8; page=1 page_offset=72 file_offset=8 size=8]"},
      {"call removed",
       [](Application& a) { a.host_exchange.calls.erase(a.host_exchange.calls.begin()); },
       "host_exchange", "/host_exchange/calls/removed/0/name", "initialize",
       "  call \"initialize\" removed: command=1"},
      {"call command", [](Application& a) { a.host_exchange.calls[1].command = 7; },
       "host_exchange", "/host_exchange/calls",
       json{{"changed", {{{"name", "run"}, {"command", {{"a", 2}, {"b", 7}}}}}}},
       "  call \"run\":\n    command: 2 -> 7\n"},
      {"call phases", [](Application& a) { a.host_exchange.calls[2].phases = 13; }, "host_exchange",
       "/host_exchange/calls/changed",
       json::array({{{"name", "stream"}, {"phases", {{"a", 11}, {"b", 13}}}}}),
       "    phases: 11 -> 13\n"},
      {"call slice", [](Application& a) { a.host_exchange.calls[1].inputs[1].page_offset = 80; },
       "host_exchange", "/host_exchange/calls/changed",
       json::array({{{"name", "run"},
                     {"inputs",
                      {{"changed", {{{"index", 1}, {"page_offset", {{"a", 72}, {"b", 80}}}}}}}}}}),
       "  call \"run\":\n    input slice 1:\n      page offset: 72 -> 80\n"},
      {"call batches",
       [](Application& a) {
         // Batch ends are reported as whole lists: [1, 2, 3] -> [2, 3].
         a.host_exchange.calls[2].input_batch_ends = {2, 3};
       },
       "host_exchange", "/host_exchange/calls/changed",
       json::array({{{"name", "stream"}, {"input_batch_ends", {{"a", {1, 2, 3}}, {"b", {2, 3}}}}}}),
       "    input batch ends: [1, 2, 3] -> [2, 3]\n"},
      {"binding type", [](Application& a) { a.inputs[0].dtype = "float32"; }, "bindings",
       "/bindings",
       json{
           {"inputs",
            {{"changed", {{{"name", "input"}, {"dtype", {{"a", "float16"}, {"b", "float32"}}}}}}}}},
       "bindings:\n  input \"input\":\n    dtype: \"float16\" -> \"float32\"\n"},
      {"binding slice", [](Application& a) { a.outputs[0].slices[3].tile_address += 0x40; },
       "bindings", "/bindings/outputs/changed/0/slices/changed",
       json::array({{{"index", 3}, {"tile_address", {{"a", 0xe0100}, {"b", 0xe0140}}}}}),
       "    slice 3:\n      tile address: 0xe0100 -> 0xe0140\n"},
      {"binding added",
       [](Application& a) {
         // A weight given as {name, dtype, shape, slices}, each slice as {tile, tile_address,
         // file_offset, size}, in the same order the text prints them.
         a.weights.push_back({"bias", "float16", {4}, {{0, 0xe0400, 0, 8}}});
       },
       "bindings", "/bindings/weights/added/0/name", "bias",
       "  weight \"bias\" added: dtype=\"float16\" shape=[4] slices=[tile=0 tile_address=0xe0400 "
       "file_offset=0 size=8]\n"},
      {"configuration write value", [](Application& a) { a.device_config_writes[1].value = 0x41; },
       "device_config_writes", "/device_config_writes",
       json{{"changed", {{{"offset", 0x6004}, {"value", {{"a", 0x40}, {"b", 0x41}}}}}}},
       "device configuration writes:\n  write 0x6004:\n    value: 0x40 -> 0x41\n"},
      {"configuration write added",
       [](Application& a) {
         // A write given as {offset, value}. The text prints the value in hex, so 1 appears as
         // "value=0x1".
         a.device_config_writes.push_back({0x6020, 1});
       },
       "device_config_writes", "/device_config_writes",
       json{{"added", {{{"offset", 0x6020}, {"value", 1}}}}}, "  write 0x6020 added: value=0x1\n"},
      {"configuration write order",
       [](Application& a) { std::swap(a.device_config_writes[0], a.device_config_writes[2]); },
       "device_config_writes", "/device_config_writes", json{{"order_changed", true}},
       "  write order changed\n"},
      {"entry point", [](Application& a) { a.entry_points[0].command = 9; }, "entry_points",
       "/entry_points/changed",
       json::array({{{"name", "main"}, {"command", {{"a", 1}, {"b", 9}}}}}),
       "entry points:\n  entry point \"main\":\n    command: 1 -> 9\n"},
      {"profile step", [](Application& a) { a.profile_tiles[2].steps[1].phase = 5; },
       "profile_plans", "/profile_plans/changed",
       json::array({{{"physical_tile", 2},
                     {"steps", {{"changed", {{{"index", 1}, {"phase", {{"a", 0}, {"b", 5}}}}}}}}}}),
       "  profile plan 2:\n    step 1:\n      phase: 0 -> 5\n"},
      {"debug symbol", [](Application& a) { a.debug_symbols[1].address += 4; }, "debug_symbols",
       "/debug_symbols/changed",
       json::array({{{"name", "main_loop"}, {"address", {{"a", 0x4c050}, {"b", 0x4c054}}}}}),
       "  symbol \"main_loop\":\n    address: 0x4c050 -> 0x4c054\n"},
      {"debug region", [](Application& a) { a.debug_regions[0].size = 0x200; }, "debug_regions",
       "/debug_regions/changed",
       json::array({{{"name", "tensors"}, {"size", {{"a", 0x300}, {"b", 0x200}}}}}),
       "  region \"tensors\":\n    size: 768 -> 512\n"},
  };
}

// Each case is diffed in JSON and text and then in reverse order, and every time exactly one
// top-level group must hold the difference.
TEST_F(TavpkgDiff, EachKindOfChangeIsReportedInItsGroupAlone) {
  const std::string a = write("a.tavexe", base());
  for (const OnePlace& c : one_place_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh base per case, so the edits never stack.
    Application changed = base();
    c.change(changed);
    // An edit that produced an invalid package would make the tool exit 2. Validating first
    // reports such a case as a bad edit rather than as a wrong exit status.
    ASSERT_TRUE(changed.validate().has_value()) << changed.validate().error().display();
    // Every case overwrites the same b.tavexe, so each run sees only the current case's edit.
    const std::string b = write("b.tavexe", changed);

    Outcome js = run(diff_args(a, b, true));
    // Exit 1 means the packages differ; 0 means the same and 2 means an error, as the later tests
    // show.
    ASSERT_EQ(js.status, 1) << js.err;
    const json j = json::parse(js.out);
    EXPECT_EQ(j["same"], false);
    const json& changes = j["changes"];
    // Exactly one top-level key: the edit must not leak into any other group.
    ASSERT_EQ(changes.size(), 1u) << changes.dump(2);
    EXPECT_EQ(changes.begin().key(), c.group);
    EXPECT_EQ(changes.at(json::json_pointer(c.pointer)), c.expected) << changes.dump(2);

    Outcome text = run(diff_args(a, b, false));
    EXPECT_EQ(text.status, 1) << text.err;
    // The text output always begins by naming both files, one per line, before any group.
    EXPECT_TRUE(text.out.starts_with("a: " + a + "\nb: " + b + "\n")) << text.out;
    // A substring check, because the full text holds further lines. Some case texts, such as the
    // digest lines, end early because the rest depends on computed digests.
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;

    // The other way round the packages still differ, in the same place.
    Outcome back = run(diff_args(b, a, true));
    // Only the status and the group are checked in reverse; added and removed swap places there,
    // so the value at the pointer would differ.
    ASSERT_EQ(back.status, 1) << back.err;
    const json r = json::parse(back.out)["changes"];
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.begin().key(), c.group);
  }
}

// Three edits in three groups must print as one text block, group by group in the order header,
// tiles, device configuration writes, with nothing else.
TEST_F(TavpkgDiff, TextGroupsSeveralChangesInOrder) {
  Application changed = base();
  changed.compiler_version = "tavc 2.2.0";
  // Flipping one bit keeps the length, so the segment shows only a contents line and no data size
  // line.
  changed.tiles[4].segments[0].data.edit()[0] ^= 1;
  // Erases the first write, the one at offset 0x6000 with value 1, which the text reports as a
  // removed write.
  changed.device_config_writes.erase(changed.device_config_writes.begin());
  const std::string a = write("a.tavexe", base());
  const std::string b = write("b.tavexe", changed);
  Outcome text = run(diff_args(a, b, false));
  ASSERT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text.out, fmt::format("a: {}\nb: {}\n"
                                  "header:\n"
                                  "  compiler version: \"tavc 2.1.0\" -> \"tavc 2.2.0\"\n"
                                  "tiles:\n"
                                  "  tile 4:\n"
                                  "    segment 0:\n"
                                  "      contents: {} -> {}\n"
                                  "device configuration writes:\n"
                                  "  write 0x6000 removed: value=0x1\n",
                                  a, b, digest(base().tiles[4].segments[0].data),
                                  digest(changed.tiles[4].segments[0].data)));
}

// Two packages built from different fixture options must differ in many groups at once, with the
// reverse diff mirroring the forward one.
TEST_F(TavpkgDiff, UnrelatedPackagesDifferEverywhereAndSymmetrically) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 12;
  options.seed = 99;
  options.code_bytes = 1000;
  // Twelve tiles with 1000-byte code: tiles 10 and 11 exist only on the b side, and every shared
  // tile's segments differ.
  Application other = tav_fixtures::canonical_application(options);
  other.compiler_version = "other 0.9";
  // Call 1 of the base is named "run", so renaming the other package's call 1 makes "run" a
  // removed call and "go" an added one.
  other.host_exchange.calls[1].name = "go";
  const std::string a = write("a.tavexe", base());
  const std::string b = write("b.tavexe", other);

  Outcome forward = run(diff_args(a, b, true));
  ASSERT_EQ(forward.status, 1) << forward.err;
  const json f = json::parse(forward.out)["changes"];
  // Tiles 0 to 9 exist on both sides, so only 10 and 11 are added and nothing is removed.
  EXPECT_EQ(f["tiles"]["added"], json({10, 11}));
  EXPECT_FALSE(f["tiles"].contains("removed"));
  // Every tile on both sides has other code: a shorter code segment, a data
  // segment moved down with it, other bytes in both.
  ASSERT_EQ(f["tiles"]["changed"].size(), 10u);
  // For each of the ten shared tiles, segment 0 shrinks from 2048 to 1000 bytes and segment 1
  // moves from 0x4c900 to 0x4c400, and both have different digests.
  for (const json& tile : f["tiles"]["changed"]) {
    SCOPED_TRACE(tile.dump());
    const json& segments = tile["segments"]["changed"];
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]["data_size"], json({{"a", 2048}, {"b", 1000}}));
    EXPECT_TRUE(segments[0].contains("digest"));
    EXPECT_EQ(segments[1]["address"], json({{"a", 0x4c900}, {"b", 0x4c400}}));
    EXPECT_TRUE(segments[1].contains("digest"));
  }
  EXPECT_EQ(f["header"]["compiler_version"]["b"], "other 0.9");
  EXPECT_EQ(f["host_exchange"]["calls"]["added"][0]["name"], "go");
  EXPECT_EQ(f["host_exchange"]["calls"]["removed"][0]["name"], "run");
  // One entry per profile plan; plans cover tiles 0 to 7.
  EXPECT_EQ(f["profile_plans"]["changed"].size(), 8u);  // other metadata cycles

  Outcome backward = run(diff_args(b, a, true));
  ASSERT_EQ(backward.status, 1) << backward.err;
  const json r = json::parse(backward.out)["changes"];
  // Reversing the arguments turns added into removed.
  EXPECT_EQ(r["tiles"]["removed"], f["tiles"]["added"]);
  EXPECT_EQ(r["host_exchange"]["calls"]["added"], f["host_exchange"]["calls"]["removed"]);
  // Reversing the arguments also swaps the a and b sides of every changed value, digests included.
  EXPECT_EQ(r["tiles"]["changed"][0]["segments"]["changed"][0]["digest"]["a"],
            f["tiles"]["changed"][0]["segments"]["changed"][0]["digest"]["b"]);

  Outcome text = run(diff_args(a, b, false));
  EXPECT_EQ(text.status, 1);
  // Consecutive added tiles are printed as a range, "10-11", in the text form.
  EXPECT_NE(text.out.find("  tiles added: 10-11\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  call \"go\" added: "), std::string::npos);
}

// Each bad input, placed first or second, must give exit 2, no stdout, and a single stderr line
// naming the bad file and the cause.
TEST_F(TavpkgDiff, BadInputsExitTwoNamingTheFile) {
  const std::string good = write("good.tavexe", base());
  const std::string truncated = write("truncated.tavexe", base());
  // Halving the file cuts it mid-message. The expected message cites the truncated size and the
  // size of the good package, whose bytes are the same.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const std::string empty = (dir_ / "empty.tavexe").string();
  // An empty file; only the start of its Cap'n Proto message is checked.
  std::ofstream(empty).close();
  // A default Application has no tiles, so it is written fine but fails validation when read.
  const std::string invalid = write("invalid.tavexe", Application{});
  const std::string missing = (dir_ / "absent.tavexe").string();
  const std::string directory = (dir_ / "folder").string();
  // A path that exists but is a directory, so opening it for reading fails.
  fs::create_directories(directory);

  struct Case {
    std::string bad;
    std::string message;
  };
  for (const Case& c : {
           Case{missing, "I/O error: No such file or directory (os error 2)"},
           Case{directory, "I/O error: Is a directory (os error 21)"},
           Case{truncated, fmt::format("truncated: {} of {} bytes: Cap'n Proto error: message "
                                       "ends inside segment",
                                       fs::file_size(truncated), fs::file_size(good))},
           Case{empty, "not a TAV package: Cap'n Proto error: "},
           Case{invalid, "invalid package: application has no tiles"},
       }) {
    // Both argument orders, so an error in either position names the bad file and not the good
    // one.
    for (const auto& [a, b] : {std::pair{c.bad, good}, std::pair{good, c.bad}}) {
      SCOPED_TRACE(a + " " + b);
      Outcome r = run(diff_args(a, b, true));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      // starts_with, because some messages, such as the empty file's, carry more detail after the
      // checked prefix.
      EXPECT_TRUE(r.err.starts_with("tavpkg diff: " + c.bad + ": " + c.message)) << r.err;
      // One line: no second line with the error's debug form.
      EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
    }
  }
}

// Too few or too many paths, or an unknown option, must exit 2 and print the usage line to stderr.
TEST_F(TavpkgDiff, UsageErrorsAndAnUnwritableOutputExitTwo) {
  const std::string a = write("a.tavexe", base());
  for (const std::string& args : {std::string("diff"), "diff " + a, "diff " + a + " " + a + " " + a,
                                  "diff " + a + " " + a + " --yaml"}) {
    SCOPED_TRACE(args);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: tavpkg diff A B [--json]"), std::string::npos) << r.err;
  }
  // Output goes to /dev/full, where every write fails, so the tool must notice the failed write to
  // standard output and exit 2 instead of 0.
  Outcome full = run(diff_args(a, a, false), "/dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("cannot write to standard output"), std::string::npos) << full.err;

  // Help is not an error: exit 0 with the usage on stdout. The top-level help also lists diff with
  // its arguments.
  Outcome help = run("diff --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tavpkg diff A B [--json]"), std::string::npos);
  Outcome all = run("--help");
  EXPECT_NE(all.out.find("  diff A B [--json]"), std::string::npos) << all.out;
}

}  // namespace
