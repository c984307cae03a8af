// Reads the lists of the package message into records, in stored order,
// stopping at the first error.
#include <functional>
#include <span>

#include "reader.hpp"

namespace tav_package {
namespace {

// Copies each element of a Cap'n Proto list of plain values into a vector, keeping the stored
// order. T is the element type the list reader yields by value.
template <typename T>
std::vector<T> copy_list(typename capnp::List<T>::Reader input) {
  std::vector<T> out;
  out.reserve(input.size());
  for (T v : input) out.push_back(v);
  return out;
}

// Returns a value on every path; the expected return type keeps it in the same form as the other
// element readers.
[[nodiscard]] std::expected<Segment, PackageError> read_segment(schema::Segment::Reader input,
                                                                const KeptMessage& message) {
  Segment s;
  s.address = input.getAddress();
  s.memory_size = input.getMemorySize();
  // Segment data is shared from the kept message when it lies inside those bytes, instead of being
  // copied; see KeptMessage::share.
  s.data = message.share(input.getData());
  s.flags = input.getFlags();
  return s;
}

[[nodiscard]] std::expected<RegionSlice, PackageError> read_region_slice(
    schema::RegionSlice::Reader input) {
  return RegionSlice{input.getTile(), input.getTileAddress(), input.getFileOffset(),
                     input.getSize()};
}

// The name is the only field that can fail, and it is read first, so its UTF-8 error is the one
// this call reports.
[[nodiscard]] std::expected<HostCall, PackageError> read_host_call(schema::HostCall::Reader input) {
  HostCall call;
  auto name = read_text(input.getName());
  if (!name) return std::unexpected(name.error());
  call.name = std::move(*name);
  call.command = input.getCommand();
  call.phases = input.getPhases();
  // read_host_slices cannot fail, so these lists need no error check.
  call.inputs = read_host_slices(input.getInputs());
  call.outputs = read_host_slices(input.getOutputs());
  call.invocations = input.getInvocations();  // the schema default 1 applies
  call.input_batch_ends = copy_list<std::uint32_t>(input.getInputBatchEnds());
  call.output_batch_ends = copy_list<std::uint32_t>(input.getOutputBatchEnds());
  return call;
}

}  // namespace

// An empty piece of data gives a default SharedBytes with no owner taken. Data lying wholly within
// the kept bytes is shared with owner, which keeps the message alive. Data lying elsewhere is
// copied into a vector of its own.
SharedBytes KeptMessage::share(capnp::Data::Reader data) const {
  if (data.size() == 0) return {};
  // std::less<> gives a total order over pointers, which the built-in < does not promise for
  // pointers into unrelated arrays.
  const std::less<> before;
  // For example, if the kept bytes span [1000, 2000), then data at [1500, 2000) counts as inside,
  // because its end may equal the end of the kept bytes.
  const bool inside =
      !before(data.begin(), bytes.data()) && !before(bytes.data() + bytes.size(), data.end());
  if (!inside) return std::vector<std::uint8_t>(data.begin(), data.end());
  return SharedBytes::share(owner, {data.begin(), data.size()});
}

// The bytes are checked as UTF-8 before anything is copied; a failure becomes a PackageError built
// from check_utf8's error.
std::expected<std::string, PackageError> checked_text(std::string_view text) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  if (auto ok = tav_os::check_utf8(bytes); !ok) return std::unexpected(PackageError(ok.error()));
  return std::string(text);
}

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text) {
  // A Cap'n Proto Text reader's size excludes the NUL terminator, so the terminator is neither
  // checked nor copied.
  return checked_text({text.begin(), text.size()});
}

// Tiles are built in stored order, and the first failing segment ends the whole read.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader input, const KeptMessage& message) {
  std::vector<TileImage> tiles;
  tiles.reserve(input.size());
  for (schema::TileImage::Reader t : input) {
    TileImage tile;
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    capnp::List<schema::Segment>::Reader segments = t.getSegments();
    tile.segments.reserve(segments.size());
    for (schema::Segment::Reader s : segments) {
      auto segment = read_segment(s, message);
      if (!segment) return std::unexpected(segment.error());
      tile.segments.push_back(std::move(*segment));
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader input) {
  std::vector<Binding> bindings;
  bindings.reserve(input.size());
  for (schema::Binding::Reader b : input) {
    Binding binding;
    auto name = read_text(b.getName());
    if (!name) return std::unexpected(name.error());
    binding.name = std::move(*name);
    auto dtype = read_text(b.getDtype());
    if (!dtype) return std::unexpected(dtype.error());
    binding.dtype = std::move(*dtype);
    // Shape is copied as stored, with no check on its values.
    binding.shape = copy_list<std::uint32_t>(b.getShape());
    capnp::List<schema::RegionSlice>::Reader slices = b.getSlices();
    binding.slices.reserve(slices.size());
    for (schema::RegionSlice::Reader s : slices) {
      auto slice = read_region_slice(s);
      if (!slice) return std::unexpected(slice.error());
      binding.slices.push_back(*slice);
    }
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

// Cannot fail, so it returns a plain vector that callers use without an error check.
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader input) {
  std::vector<HostSlice> slices;
  slices.reserve(input.size());
  for (schema::HostSlice::Reader s : input) {
    slices.push_back(HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  }
  return slices;
}

// Pages and attach order are copied without checks; only the calls, through their names, can fail.
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader input) {
  HostExchange exchange;
  exchange.startup_mark = input.getStartupMark();
  exchange.command_page = input.getCommandPage();
  exchange.command_offset = input.getCommandOffset();
  capnp::List<schema::HostPage>::Reader pages = input.getPages();
  exchange.pages.reserve(pages.size());
  for (schema::HostPage::Reader p : pages) {
    exchange.pages.push_back(HostPage{p.getIndex(), p.getSize()});
  }
  exchange.attach_order = copy_list<std::uint32_t>(input.getAttachOrder());
  capnp::List<schema::HostCall>::Reader calls = input.getCalls();
  exchange.calls.reserve(calls.size());
  for (schema::HostCall::Reader c : calls) {
    auto call = read_host_call(c);
    if (!call) return std::unexpected(call.error());
    exchange.calls.push_back(std::move(*call));
  }
  return exchange;
}

// The compiler version is read first, so its error takes precedence over any other. When tiles or
// plans are passed in already decoded, those lists are not read from root again, and their faults
// are not reported here.
std::expected<Application, PackageError> read_application(
    schema::Application::Reader root, const KeptMessage& message,
    std::optional<std::vector<TileImage>> tiles,
    std::optional<std::vector<TileProfilePlan>> plans) {
  auto compiler = read_text(root.getCompilerVersion());
  if (!compiler) return std::unexpected(compiler.error());
  Application app;
  app.compiler_version = std::move(*compiler);

  if (tiles) {
    app.tiles = std::move(*tiles);
  } else {
    auto read = read_tiles(root.getTiles(), message);
    if (!read) return std::unexpected(read.error());
    app.tiles = std::move(*read);
  }
  // Each list is fetched only when its turn comes, so the first fault in
  // stored field order is the one reported.
  auto inputs = read_bindings(root.getInputs());
  if (!inputs) return std::unexpected(inputs.error());
  app.inputs = std::move(*inputs);
  auto outputs = read_bindings(root.getOutputs());
  if (!outputs) return std::unexpected(outputs.error());
  app.outputs = std::move(*outputs);
  auto weights = read_bindings(root.getWeights());
  if (!weights) return std::unexpected(weights.error());
  app.weights = std::move(*weights);
  auto exchange = read_host_exchange(root.getHostExchange());
  if (!exchange) return std::unexpected(exchange.error());
  app.host_exchange = std::move(*exchange);

  capnp::List<schema::EntryPoint>::Reader entry_points = root.getEntryPoints();
  app.entry_points.reserve(entry_points.size());
  for (schema::EntryPoint::Reader e : entry_points) {
    auto name = read_text(e.getName());
    if (!name) return std::unexpected(name.error());
    // Command and external syncs are copied as stored; only the name is checked.
    app.entry_points.push_back(EntryPoint{std::move(*name), e.getCommand(), e.getExternalSyncs()});
  }
  capnp::List<schema::DeviceConfigWrite>::Reader writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(writes.size());
  for (schema::DeviceConfigWrite::Reader w : writes) {
    app.device_config_writes.push_back(DeviceConfigWrite{w.getOffset(), w.getValue()});
  }
  // Plans from read_profiles_direct skip the general decoder. When they are absent,
  // read_profile_tiles reads the list and reports its errors in their turn.
  if (plans) {
    app.profile_tiles = std::move(*plans);
  } else {
    auto read = read_profile_tiles(root.getProfileTiles());
    if (!read) return std::unexpected(read.error());
    app.profile_tiles = std::move(*read);
  }

  capnp::List<schema::DebugSymbol>::Reader symbols = root.getDebugSymbols();
  app.debug_symbols.reserve(symbols.size());
  // Debug symbols and regions come after the plans, so a bad name here is reported only when
  // everything stored before it read cleanly.
  for (schema::DebugSymbol::Reader s : symbols) {
    auto name = read_text(s.getName());
    if (!name) return std::unexpected(name.error());
    app.debug_symbols.push_back(DebugSymbol{std::move(*name), s.getAddress()});
  }
  capnp::List<schema::DebugRegion>::Reader regions = root.getDebugRegions();
  app.debug_regions.reserve(regions.size());
  for (schema::DebugRegion::Reader r : regions) {
    auto name = read_text(r.getName());
    if (!name) return std::unexpected(name.error());
    app.debug_regions.push_back(
        DebugRegion{r.getPhysicalTile(), r.getAddress(), r.getSize(), std::move(*name)});
  }
  return app;
}

}  // namespace tav_package
