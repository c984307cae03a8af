// tavpkg show: describes a package: header, tiles and their images, bindings,
// the host exchange, profile plans and the debug map, as text or JSON.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "command.hpp"
#include "package_file.hpp"
#include "tav_package/application.hpp"

namespace tavpkg {
namespace {

using nlohmann::ordered_json;
using tav_package::Application;

// Keeps a running count, minimum, maximum and total; with no values added, all four stay 0.
struct Stats {
  std::uint64_t count = 0;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::uint64_t total = 0;
  void add(std::uint64_t v) {
    // The first value sets `min` outright, because the starting 0 would otherwise stay the
    // minimum: add(5) then add(3) gives min 3, max 5, total 8, count 2.
    min = count == 0 ? v : std::min(min, v);
    max = std::max(max, v);
    total += v;
    ++count;
  }
  ordered_json json() const {
    return {{"min", min}, {"max", max}, {"total", total}, {"count", count}};
  }
};

// The image span of a tile as tile_image would build it, without building it.
std::uint64_t image_bytes(const tav_package::TileImage& tile) {
  // A tile with no segments has a span of 0; without this check the result would be 0 minus
  // UINT64_MAX and wrap.
  if (tile.segments.empty()) return 0;
  std::uint64_t base = UINT64_MAX;
  std::uint64_t end = 0;
  for (const auto& s : tile.segments) {
    base = std::min<std::uint64_t>(base, s.address);
    // Addresses are widened to 64 bits before the size is added, so the sum cannot wrap. Segments
    // at 0x100 (size 0x20) and 0x200 (size 0x10) give base 0x100, end 0x210 and 0x110 bytes, with
    // the gap between them counted.
    end = std::max<std::uint64_t>(end, std::uint64_t{s.address} + s.memory_size);
  }
  return end - base;
}

ordered_json slices_json(const std::vector<tav_package::HostSlice>& slices) {
  ordered_json out = ordered_json::array();
  for (const auto& s : slices) {
    out.push_back({{"page", s.page},
                   {"page_offset", s.page_offset},
                   {"file_offset", s.file_offset},
                   {"size", s.size}});
  }
  return out;
}

// Builds the JSON for `--json`, and `print_text` reads the stats and bindings back out of it, so
// the key names here must match the ones it looks up.
ordered_json describe(const Application& app) {
  Stats segments_per_tile;
  Stats segment_bytes;
  Stats data_bytes;
  Stats images;
  for (const auto& tile : app.tiles) {
    // The segment count is recorded once per tile, the byte stats once per segment and the image
    // span once per tile.
    segments_per_tile.add(tile.segments.size());
    for (const auto& s : tile.segments) {
      segment_bytes.add(s.memory_size);
      data_bytes.add(s.data.size());
    }
    images.add(image_bytes(tile));
  }
  ordered_json j;
  j["compiler_version"] = app.compiler_version;
  j["tiles"] = app.tiles.size();
  j["segments_per_tile"] = segments_per_tile.json();
  j["segment_memory_bytes"] = segment_bytes.json();
  j["segment_data_bytes"] = data_bytes.json();
  j["image_bytes"] = images.json();
  // The binding lists are reached through pointers so one loop covers all three without copying
  // them; `ordered_json` keeps the keys in this order.
  for (const auto& [key, list] :
       {std::pair{"inputs", &app.inputs}, std::pair{"outputs", &app.outputs},
        std::pair{"weights", &app.weights}}) {
    ordered_json bindings = ordered_json::array();
    for (const auto& b : *list) {
      // When `byte_len` gives no value, the binding shows 0 bytes.
      auto len = b.byte_len();
      bindings.push_back({{"name", b.name},
                          {"dtype", b.dtype},
                          {"shape", b.shape},
                          {"slices", b.slices.size()},
                          {"bytes", len ? *len : 0}});
    }
    j[key] = std::move(bindings);
  }
  const auto& ex = app.host_exchange;
  ordered_json host;
  host["startup_mark"] = ex.startup_mark;
  host["command_page"] = ex.command_page;
  host["command_offset"] = ex.command_offset;
  host["pages"] = ordered_json::array();
  for (const auto& p : ex.pages) host["pages"].push_back({{"index", p.index}, {"size", p.size}});
  host["attach_order"] = ex.attach_order;
  host["calls"] = ordered_json::array();
  for (const auto& c : ex.calls) {
    host["calls"].push_back({{"name", c.name},
                             {"command", c.command},
                             {"phases", c.phases},
                             {"invocations", c.invocations},
                             {"inputs", slices_json(c.inputs)},
                             {"outputs", slices_json(c.outputs)},
                             {"input_batch_ends", c.input_batch_ends},
                             {"output_batch_ends", c.output_batch_ends}});
  }
  j["host_exchange"] = std::move(host);
  j["entry_points"] = app.entry_points.size();
  j["device_config_writes"] = app.device_config_writes.size();
  ordered_json plans = ordered_json::array();
  // Only the tile and its step count are shown here; `tavpkg profile` gives the details.
  for (const auto& p : app.profile_tiles) {
    plans.push_back({{"physical_tile", p.physical_tile}, {"steps", p.steps.size()}});
  }
  j["profile_plans"] = std::move(plans);
  j["debug_symbols"] = app.debug_symbols.size();
  j["debug_regions"] = app.debug_regions.size();
  return j;
}

// Each slice starts with a space so the result can follow "inputs:" directly; an empty list reads
// " none".
std::string slices_text(const std::vector<tav_package::HostSlice>& slices) {
  std::string out;
  for (const auto& s : slices) {
    out +=
        fmt::format(" [page {} +{} file {} size {}]", s.page, s.page_offset, s.file_offset, s.size);
  }
  return out.empty() ? " none" : out;
}

void print_text(const Application& app, const ordered_json& j) {
  fmt::print("compiler version: {}\n", app.compiler_version);
  fmt::print("tiles: {}\n", app.tiles.size());
  // Reads the `Stats::json` object stored under `key`; the count is left out of the text form.
  const auto stats = [&](const char* key) {
    const auto& s = j[key];
    return fmt::format("min {} max {} total {}", s["min"].get<std::uint64_t>(),
                       s["max"].get<std::uint64_t>(), s["total"].get<std::uint64_t>());
  };
  fmt::print("segments per tile: {}\n", stats("segments_per_tile"));
  fmt::print("segment memory bytes: {}\n", stats("segment_memory_bytes"));
  fmt::print("segment data bytes: {}\n", stats("segment_data_bytes"));
  fmt::print("image bytes: {}\n", stats("image_bytes"));
  // The binding shapes appear only in the JSON form.
  for (const char* key : {"inputs", "outputs", "weights"}) {
    fmt::print("{}: {}\n", key, j[key].size());
    for (const auto& b : j[key]) {
      fmt::print("  {} {} ({} slices, {} bytes)\n", b["name"].get<std::string>(),
                 b["dtype"].get<std::string>(), b["slices"].get<std::size_t>(),
                 b["bytes"].get<std::uint64_t>());
    }
  }
  const auto& ex = app.host_exchange;
  fmt::print("host pages: {}\n", ex.pages.size());
  for (const auto& p : ex.pages) fmt::print("  page {}: {} bytes\n", p.index, p.size);
  fmt::print("attach order: {}\n", fmt::join(ex.attach_order, " "));
  fmt::print("command word: page {} offset {}\n", ex.command_page, ex.command_offset);
  fmt::print("host calls: {}\n", ex.calls.size());
  for (const auto& c : ex.calls) {
    fmt::print("  {}: command {} phases {} invocations {}\n", c.name, c.command, c.phases,
               c.invocations);
    fmt::print("    inputs:{}\n    input batches: [{}]\n", slices_text(c.inputs),
               fmt::join(c.input_batch_ends, ", "));
    fmt::print("    outputs:{}\n    output batches: [{}]\n", slices_text(c.outputs),
               fmt::join(c.output_batch_ends, ", "));
  }
  fmt::print("entry points: {}\n", app.entry_points.size());
  fmt::print("device configuration writes: {}\n", app.device_config_writes.size());
  fmt::print("profile plans: {}\n", app.profile_tiles.size());
  for (const auto& p : app.profile_tiles) {
    fmt::print("  tile {}: {} steps\n", p.physical_tile, p.steps.size());
  }
  fmt::print("debug symbols: {}\ndebug regions: {}\n", app.debug_symbols.size(),
             app.debug_regions.size());
}

int show(std::span<const std::string_view> args) {
  std::string path;
  bool json = false;
  // Arguments may come in any order, `--json` may be repeated, and a second file name is an error.
  for (std::string_view arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg.starts_with("-") || !path.empty()) {
      fmt::print(stderr,
                 "tavpkg show: unexpected argument '{}'\nusage: tavpkg show FILE [--json]\n", arg);
      return 2;
    } else {
      path = std::string(arg);
    }
  }
  // Usage errors exit with 2, and a package that cannot be read exits with 1.
  if (path.empty()) {
    fmt::print(stderr, "usage: tavpkg show FILE [--json]\n");
    return 2;
  }
  const auto app = read_package_file(path);
  if (!app) {
    fmt::print(stderr, "tavpkg show: {}\n", app.error());
    return 1;
  }
  const ordered_json j = describe(*app);
  if (json) {
    // The JSON is printed with two-space indentation, and its keys stay in the order `describe`
    // added them.
    fmt::print("{}\n", j.dump(2));
  } else {
    print_text(*app, j);
  }
  return 0;
}

// The command is registered during static initialization; unlike profile, it supplies no help
// details.
const bool registered = register_command({
    "show",
    "show FILE [--json]",
    "describe the package FILE: header, tiles and images, bindings, host exchange, profile "
    "plans, debug map",
    &show,
});

}  // namespace
}  // namespace tavpkg
