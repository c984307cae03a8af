// tav.devices() and the card selection of Runtime.open.
#include "cards.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "buffers.hpp"
#include "platform_selection.hpp"
#include "tav_runtime/visible_cards.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;

// The kinds of value `device` may take, quoted in the TypeError text both for a bool and for any
// other unsupported type.
constexpr const char* DEVICE_KINDS =
    "a card index (int), an identity (str), or a node path (a str starting with '/', bytes or "
    "os.PathLike)";

// Turns a failure to read the visible cards from the environment into a ValueError carrying the
// library's text, so callers get either the cards or a Python exception.
[[nodiscard]] tav_driver::VisibleCards visible_cards(tav_driver::Platform& platform) {
  auto visible = tav_runtime::visible_cards_from_environment(platform);
  if (!visible) throw py::value_error(visible.error());
  return std::move(*visible);
}

py::object decoded(const std::string& path) {
  // The node goes to os.fsdecode as bytes, so a name that is not valid UTF-8 still becomes a str
  // through the filesystem encoding instead of failing to convert.
  return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

// A node path as the kernel takes it; a relative one made absolute, since a
// selection names a node only by a path starting with '/'.
std::string node_path(py::handle device) {
  std::string path = fs_path(device, "device");
  // An absolute path is kept as it is; otherwise os.path.abspath gets the bytes form and returns
  // bytes, which cast to std::string without decoding, e.g. "dev/x" run from "/tmp" becomes
  // "/tmp/dev/x".
  if (path.starts_with('/')) return path;
  const py::object absolute = py::module_::import("os").attr("path").attr("abspath")(
      py::bytes(path));
  return absolute.cast<std::string>();
}

// The selection text `device` stands for; empty for the default card.
std::vector<std::string> selections(py::handle device) {
  if (device.is_none()) return {};
  // Tested before int because bool is a subclass of int in Python: without this check True would
  // pass as the index 1.
  if (py::isinstance<py::bool_>(device)) {
    throw py::type_error(fmt::format("device must be {}, not bool", DEVICE_KINDS));
  }
  // An int is passed as its decimal text, e.g. 2 becomes "2", the same form a str index takes.
  if (py::isinstance<py::int_>(device)) return {py::str(device).cast<std::string>()};
  if (py::isinstance<py::str>(device)) {
    std::string text = device.cast<std::string>();
    // A str starting with '/' is a node path and goes through fs_path; any other str, an identity
    // or an index, is passed unchanged.
    if (text.starts_with('/')) return {fs_path(device, "device")};
    return {std::move(text)};
  }
  // Bytes and any object with __fspath__ are node paths, made absolute by node_path.
  if (py::isinstance<py::bytes>(device) || PyObject_HasAttrString(device.ptr(), "__fspath__")) {
    return {node_path(device)};
  }
  throw py::type_error(fmt::format(
      "device must be {}, not {}", DEVICE_KINDS,
      py::str(py::type::of(device).attr("__name__")).cast<std::string>()));
}

py::list devices() {
  // Each Device gets its position in the visible list as its index, which select_card later takes
  // back as a selection; listing opens no card.
  const tav_driver::VisibleCards visible = visible_cards(selected_platform());
  const py::object tav = py::module_::import("tav");
  const py::object device_type = tav.attr("Device");
  const py::object holder_type = tav.attr("Holder");
  py::list out;
  for (std::size_t index = 0; index < visible.cards.size(); ++index) {
    const tav_driver::CardEntry& card = visible.cards[index];
    py::object holder = py::none();
    // A free card gets holder None, and a holder whose command is empty gets command None rather
    // than "".
    if (card.holder) {
      holder = holder_type(card.holder->pid, card.holder->command.empty()
                                                 ? py::object(py::none())
                                                 : py::object(py::str(card.holder->command)));
    }
    out.append(device_type(index, card.identity, decoded(card.node), card.emulated, holder));
  }
  return out;
}

// A frozen dataclass of the module: immutable, compared and printed by its
// fields, and exported by dataclasses.asdict.
py::object frozen_record(const char* name, const std::vector<const char*>& fields,
                         const char* doc) {
  py::list names;
  for (const char* field : fields) names.append(field);
  // A list of bare names gives fields with no type or default, so each record must be built with
  // every field, as devices() does positionally.
  py::object type = py::module_::import("dataclasses")
                        .attr("make_dataclass")(name, names, py::arg("frozen") = true);
  // Set so that the generated types report tav as their module, the module they are registered on.
  type.attr("__module__") = "tav";
  type.attr("__doc__") = doc;
  return type;
}

}  // namespace

tav_driver::CardEntry select_card(tav_driver::Platform& platform, py::handle device) {
  const std::vector<std::string> named = selections(device);
  const tav_driver::VisibleCards visible = visible_cards(platform);
  // A None device gives an empty list here, which the resolution takes to mean the default card.
  auto cards = tav_driver::resolve_selections(platform, visible, named);
  if (!cards) throw py::value_error(cards.error());
  // The selection must come to exactly one card; e.g. a selection naming two cards raises
  // ValueError telling the caller to open one runtime per card.
  if (cards->size() != 1) {
    throw py::value_error(fmt::format(
        "device {}: names {} cards, and a runtime drives one (open a runtime per card)",
        named.front(), cards->size()));
  }
  return std::move(cards->front());
}

// The record types go on the module before devices() is registered, and devices() looks them up on
// the imported tav module each time it runs.
void register_cards(py::module_& m) {
  m.attr("Holder") = frozen_record(
      "Holder", {"pid", "command"},
      "The process holding a card: its id, and its command (None when it cannot be read).");
  m.attr("Device") = frozen_record(
      "Device", {"index", "identity", "node", "emulated", "holder"},
      "A visible card: its index (what Runtime.open(device=...) takes), its identity (the bus "
      "address, node-<name> for a node without one, emulated-NN for an emulated card), its "
      "node, whether it is emulated, and its holder (a tav.Holder, or None when it is free).");
  m.def("devices", &devices,
        R"(The cards this process sees, in order: the emulated cards when the
environment selected the emulator (TAV_EMULATOR), otherwise the host's
device nodes (below TAV_HOST_ROOT, default "/"), ordered by identity and
narrowed and renumbered by TAV_VISIBLE_DEVICES as in the tools. Each is a
tav.Device; an index is what Runtime.open(device=...) takes. Listing opens
no card. Raises ValueError naming the TAV_VISIBLE_DEVICES entry that names
no card or a card twice, or for an invalid TAV_EMULATOR.)");
}

}  // namespace tav_python
