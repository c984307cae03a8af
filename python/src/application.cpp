// Application.read and the read-only views over its records.
#include "application.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "buffers.hpp"
#include "call_result.hpp"
#include "tav_driver/host_data.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;
using tav_package::Application;

// The header fields the reader checked: a package that reads has exactly
// these, and its compiler version.
struct Header {
  // Each default is the package constant the reader checked the file against, so a
  // default-constructed Header already holds every checked field. The header property below fills
  // in compiler_version alone.
  std::uint32_t schema_version = tav_package::SCHEMA_VERSION;
  std::string target{tav_package::PACKAGE_TARGET};
  std::uint32_t tile_memory_base = tav_package::TILE_MEMORY_BASE;
  std::uint32_t tile_memory_size = tav_package::TILE_MEMORY_SIZE;
  std::string compiler_version;
};

// Views hold the package alive and point into it.
struct SegmentView {
  // The record pointer points into the const Application that the shared_ptr owns. That
  // Application is never modified, so the pointer stays valid as long as the view lives, even once
  // the Python Application object is gone.
  std::shared_ptr<const Application> app;
  const tav_package::Segment* segment;
};
struct TileView {
  std::shared_ptr<const Application> app;
  const tav_package::TileImage* tile;
};
struct BindingView {
  std::shared_ptr<const Application> app;
  const tav_package::Binding* binding;
};
struct HostCallView {
  std::shared_ptr<const Application> app;
  const tav_package::HostCall* call;
};

// Builds one view per record, each sharing ownership of app and pointing at the record where it
// lies. For the pointers to stay valid, records must be a container inside *app. For example, a
// package with 4 tiles gives 4 TileViews, all holding the same app.
template <typename View, typename Records>
std::vector<View> views(const std::shared_ptr<const Application>& app, const Records& records) {
  std::vector<View> out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(View{app, &record});
  return out;
}

// Each slice becomes a tav.HostSlice, built from page, page_offset, file_offset and size in that
// order. The class is looked up on the tav module on every call rather than cached.
py::list slice_list(const std::vector<tav_package::HostSlice>& slices) {
  py::list out;
  py::object cls = py::module_::import("tav").attr("HostSlice");
  for (const auto& s : slices) out.append(cls(s.page, s.page_offset, s.file_offset, s.size));
  return out;
}

}  // namespace

void register_application(py::module_& m) {
  // Every attribute is read-only, because a Header is rebuilt from the package constants each time
  // it is asked for.
  py::class_<Header>(m, "Header", "The package file's header, as the reader checked it.")
      .def_readonly("schema_version", &Header::schema_version)
      .def_readonly("target", &Header::target)
      .def_readonly("tile_memory_base", &Header::tile_memory_base)
      .def_readonly("tile_memory_size", &Header::tile_memory_size)
      .def_readonly("compiler_version", &Header::compiler_version)
      .def("__repr__", [](const Header& h) {
        // The {:#x} format writes the memory base and size in hex with a 0x prefix: 4096 prints as
        // 0x1000.
        return fmt::format(
            "Header(schema_version={}, target='{}', tile_memory_base={:#x}, "
            "tile_memory_size={:#x}, compiler_version='{}')",
            h.schema_version, h.target, h.tile_memory_base, h.tile_memory_size, h.compiler_version);
      });

  // Each property dereferences v.segment on access. The app held in the view keeps that segment
  // alive.
  py::class_<SegmentView>(m, "Segment", "One segment of a tile image.")
      .def_property_readonly("address", [](const SegmentView& v) { return v.segment->address; })
      .def_property_readonly("memory_size",
                             [](const SegmentView& v) { return v.segment->memory_size; })
      .def_property_readonly("flags", [](const SegmentView& v) { return v.segment->flags; })
      .def_property_readonly(
          "data",
          [](const SegmentView& v) {
            // Each access makes a new Python bytes object holding only the initialised data. Bytes
            // between data.size() and memory_size are not included.
            return py::bytes(reinterpret_cast<const char*>(v.segment->data.data()),
                             v.segment->data.size());
          },
          "The initialised bytes (may be shorter than memory_size).")
      .def("__repr__", [](const SegmentView& v) {
        return fmt::format("Segment(address={:#x}, memory_size={}, data=<{} bytes>, flags={:#x})",
                           v.segment->address, v.segment->memory_size, v.segment->data.size(),
                           v.segment->flags);
      });

  // The segment views handed out share this tile's app, so they stay usable after the Tile object
  // is dropped.
  py::class_<TileView>(m, "Tile", "One tile's program image.")
      .def_property_readonly("physical_tile",
                             [](const TileView& v) { return v.tile->physical_tile; })
      .def_property_readonly("entry_point", [](const TileView& v) { return v.tile->entry_point; })
      .def_property_readonly("command_address",
                             [](const TileView& v) { return v.tile->command_address; })
      .def_property_readonly("diagnostic_address",
                             [](const TileView& v) { return v.tile->diagnostic_address; })
      .def_property_readonly(
          "segments", [](const TileView& v) { return views<SegmentView>(v.app, v.tile->segments); })
      .def("__repr__", [](const TileView& v) {
        // Only the number of segments is printed, not the segments themselves.
        return fmt::format("Tile(physical_tile={}, entry_point={:#x}, segments={})",
                           v.tile->physical_tile, v.tile->entry_point, v.tile->segments.size());
      });

  // Inputs, outputs and weights all share this one view type.
  py::class_<BindingView>(m, "Binding", "A tensor of the application: input, output or weight.")
      .def_property_readonly("name", [](const BindingView& v) { return v.binding->name; })
      .def_property_readonly(
          "dtype",
          [](const BindingView& v) -> py::object {
            // numpy is imported on each access rather than at module load.
            try {
              return py::module_::import("numpy").attr("dtype")(v.binding->dtype);
            } catch (py::error_already_set& e) {
              // Only a TypeError from numpy.dtype, which it raises for a name it does not know,
              // becomes None. Any other error, such as numpy failing to import, propagates to the
              // caller.
              if (!e.matches(PyExc_TypeError)) throw;
              return py::none();
            }
          },
          "The element type as a numpy dtype, or None when numpy has no type of that name "
          "(dtype_name keeps the package's text).")
      .def_property_readonly("dtype_name", [](const BindingView& v) { return v.binding->dtype; })
      .def_property_readonly("shape",
                             [](const BindingView& v) {
                               // The shape becomes a tuple of Python ints: a shape of {2, 3} gives
                               // (2, 3), and an empty shape gives ().
                               py::tuple shape(v.binding->shape.size());
                               for (std::size_t i = 0; i < v.binding->shape.size(); ++i) {
                                 shape[i] = v.binding->shape[i];
                               }
                               return shape;
                             })
      .def("__repr__", [](const BindingView& v) {
        // The dimensions are joined with ", " inside parentheses. A one-dimensional shape {5}
        // therefore prints as (5), with no trailing comma.
        return fmt::format("Binding(name='{}', dtype='{}', shape=({}))", v.binding->name,
                           v.binding->dtype, fmt::join(v.binding->shape, ", "));
      });

  // input_size and output_size are recomputed from the slices on each access through
  // host_data_size.
  py::class_<HostCallView>(m, "HostCall", "A host call the application offers.")
      .def_property_readonly("name", [](const HostCallView& v) { return v.call->name; })
      .def_property_readonly("command", [](const HostCallView& v) { return v.call->command; })
      .def_property_readonly("phases", [](const HostCallView& v) { return v.call->phases; })
      .def_property_readonly("invocations",
                             [](const HostCallView& v) { return v.call->invocations; })
      .def_property_readonly(
          "input_size",
          [](const HostCallView& v) { return tav_driver::host_data_size(v.call->inputs); },
          "Bytes an invocation takes.")
      .def_property_readonly(
          "output_size",
          [](const HostCallView& v) { return tav_driver::host_data_size(v.call->outputs); },
          "Bytes an invocation returns.")
      .def_property_readonly(
          "mode",
          [](const HostCallView& v) {
            // host_call_reuses_storage decides between the two modes; this repr and __repr__ below
            // use the same test.
            return tav_driver::host_call_reuses_storage(*v.call) ? "streaming" : "whole";
          },
          "'whole': inputs in, one handshake, outputs out; 'streaming': the slices share page "
          "memory, so data moves in batches between phases.")
      .def_property_readonly("inputs",
                             [](const HostCallView& v) { return slice_list(v.call->inputs); })
      .def_property_readonly("outputs",
                             [](const HostCallView& v) { return slice_list(v.call->outputs); })
      .def_property_readonly("input_batch_ends",
                             [](const HostCallView& v) { return v.call->input_batch_ends; })
      .def_property_readonly("output_batch_ends",
                             [](const HostCallView& v) { return v.call->output_batch_ends; })
      .def("__repr__", [](const HostCallView& v) {
        // The sizes and the mode are derived here exactly as the properties derive them, so repr
        // and attributes agree.
        return fmt::format(
            "HostCall(name='{}', input_size={}, output_size={}, phases={}, mode='{}')",
            v.call->name, tav_driver::host_data_size(v.call->inputs),
            tav_driver::host_data_size(v.call->outputs), v.call->phases,
            tav_driver::host_call_reuses_storage(*v.call) ? "streaming" : "whole");
      });

  py::class_<ApplicationHandle>(m, "Application", "An application package, read and validated.")
      .def_static(
          "read",
          [](py::handle source) {
            // Both branches below assign app before value_or_raise reads it.
            std::expected<Application, tav_package::PackageError> app;
            std::string path;
            // A str or os.PathLike goes to the descriptor reader. path keeps the filesystem bytes
            // so that value_or_raise can name the file in its error.
            if (names_a_file(source)) {
              path = fs_path(source, "the package");
              app = read_package_file(path);
            } else {
              // source does not name a file here, so PathOrBytes takes its buffer branch and the
              // limit of 0 plays no part. path stays empty on this branch.
              PathOrBytes bytes(source, "the package", 0);
              // The GIL is dropped while the package is parsed. The exported buffer keeps the
              // memory fixed meanwhile. The release scope ends at the block's closing brace, so
              // value_or_raise runs with the GIL held again.
              py::gil_scoped_release release;
              app = Application::read(std::as_bytes(bytes.bytes()));
            }
            // The parsed Application is moved into a shared const object. Every view made from
            // this handle shares it.
            return ApplicationHandle{
                std::make_shared<const Application>(value_or_raise(std::move(app), path))};
          },
          py::arg("source"),
          "Reads and validates a package from a path (str or os.PathLike) or from its bytes "
          "(any bytes-like object). A path may name a FIFO or a device: exactly the package's "
          "message is read from it (its segment table says how much), a directory is refused "
          "at once, and Ctrl-C ends a FIFO's wait for its writer. Raises tav.PackageError, or "
          "OSError (with errno and filename) when the file cannot be read.")
      .def_property_readonly("header",
                             [](const ApplicationHandle& a) {
                               // A fresh Header is built on each access; only compiler_version
                               // comes from the package.
                               Header h;
                               h.compiler_version = a.app->compiler_version;
                               return h;
                             })
      .def_property_readonly("compiler_version",
                             [](const ApplicationHandle& a) { return a.app->compiler_version; })
      .def_property_readonly(
          "tiles", [](const ApplicationHandle& a) { return views<TileView>(a.app, a.app->tiles); })
      .def_property_readonly(
          "inputs",
          [](const ApplicationHandle& a) { return views<BindingView>(a.app, a.app->inputs); })
      .def_property_readonly(
          "outputs",
          [](const ApplicationHandle& a) { return views<BindingView>(a.app, a.app->outputs); })
      .def_property_readonly(
          "weights",
          [](const ApplicationHandle& a) { return views<BindingView>(a.app, a.app->weights); })
      .def_property_readonly(
          "bindings",
          [](const ApplicationHandle& a) {
            // Three view lists are built and appended in order. For example, 2 inputs, 1 output
            // and 3 weights give 6 views, with the weights at indices 3 to 5.
            std::vector<BindingView> all = views<BindingView>(a.app, a.app->inputs);
            for (auto& v : views<BindingView>(a.app, a.app->outputs)) all.push_back(v);
            for (auto& v : views<BindingView>(a.app, a.app->weights)) all.push_back(v);
            return all;
          },
          "Inputs, outputs and weights, in that order.")
      .def_property_readonly("host_calls",
                             [](const ApplicationHandle& a) {
                               // One view per host call, in the package's order.
                               return views<HostCallView>(a.app, a.app->host_exchange.calls);
                             })
      .def("__repr__", [](const ApplicationHandle& a) {
        // The host-call names are quoted and joined by the lambda, so the output reads like a
        // Python list, for example host_calls=['run', 'idle'].
        return fmt::format("Application(compiler_version='{}', tiles={}, host_calls=[{}])",
                           a.app->compiler_version, a.app->tiles.size(), [&] {
                             std::vector<std::string> names;
                             for (const auto& c : a.app->host_exchange.calls) {
                               names.push_back("'" + c.name + "'");
                             }
                             return fmt::format("{}", fmt::join(names, ", "));
                           }());
      });
}

}  // namespace tav_python
