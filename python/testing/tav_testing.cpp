// tav_testing: fixtures for the Python tests, the benchmark and nothing
// else (never installed): package, configuration image and bootloader bytes
// made in-process, as tavpkg writes them.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_fixtures/package_writer.hpp"

namespace py = pybind11;

namespace {

// Two overloads, because the package encoder yields std::byte spans while the configuration image
// and the bootloader ELF yield uint8_t spans; each becomes a Python bytes object of the same
// length.
py::bytes to_bytes(std::span<const std::byte> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::bytes to_bytes(std::span<const std::uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// With `descriptor`, the host exchange descriptor is placed into the application before encoding,
// and a failed placement surfaces in Python as RuntimeError with its message; without it, the
// package is encoded as given.
py::bytes encode(tav_package::Application app, bool descriptor) {
  if (descriptor) {
    if (auto placed = tav_emulator::place_host_exchange_descriptor(app); !placed) {
      throw std::runtime_error(placed.error());
    }
  }
  return to_bytes(tav_fixtures::encode_package(app));
}

// Builds a two-phase call with one input entry and one output entry, each `size` bytes and each
// closing the only batch of its list (batch ends {1}). For the default small call (64 bytes),
// input starts at offset 0 of page 1 and output at offset 2048 of the same page.
tav_package::HostCall whole_call(std::string name, std::uint32_t command, std::uint32_t in_page,
                                 std::uint32_t out_page, std::uint64_t out_offset,
                                 std::uint64_t size) {
  tav_package::HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = 2;
  call.inputs = {{in_page, 0, 0, size}};
  call.input_batch_ends = {1};
  call.outputs = {{out_page, out_offset, 0, size}};
  call.output_batch_ends = {1};
  return call;
}

}  // namespace

PYBIND11_MODULE(tav_testing, m) {
  m.doc() = "Fixtures for the tav module's tests and benchmark.";
  m.def(
      "canonical_package",
      [](std::uint32_t tiles) {
        tav_fixtures::CanonicalOptions options;
        options.tiles = tiles;
        return encode(tav_fixtures::canonical_application(options), true);
      },
      py::arg("tiles") = 1472,
      "The canonical package's bytes, with the host exchange descriptor the emulated card "
      "learns its calls from (as `tavpkg make-package` writes it).");
  m.def(
      "invalid_package",
      [] {
        tav_fixtures::WriteOptions options;
        // Only the header's schema version is changed from a valid one-tile canonical package, so
        // the refusal comes from the header and not from the application.
        options.header.schema_version = 4;
        return to_bytes(tav_fixtures::encode_package(tav_fixtures::canonical_application(
                                                         {.tiles = 1}),
                                                     options));
      },
      "A package whose header the reader refuses.");
  m.def("configuration_image", [] { return to_bytes(tav_fixtures::r340_init_image()); });
  m.def("bootloader", [] {
    auto elf = tav_fixtures::bootloader_elf();
    // A fixture ELF that cannot be built raises RuntimeError rather than returning empty bytes.
    if (!elf) throw std::runtime_error(elf.error());
    return to_bytes(*elf);
  });
  m.def(
      "timing_package",
      [](std::uint64_t small, std::uint64_t large, bool computed) {
        // The calls of the C++ invocation benchmark: command page 0; page 1
        // holds the small call's input and output, pages 2 and 3 the large
        // call's. Without the descriptor the card answers the handshake
        // only; with it, it also computes the outputs. One loader batch of
        // tiles.
        tav_package::Application app = tav_fixtures::canonical_application({.tiles = 64});
        tav_package::HostExchange& e = app.host_exchange;
        // Clears the canonical exchange first, so none of its pages, attach order or calls remain
        // beside the benchmark's.
        e = {};
        e.command_page = 0;
        // Pages 2 and 3 are both given `large`, matching the large call, which reads page 2 from
        // offset 0 and writes page 3 from offset 0.
        e.pages = {{0, 64}, {1, 4096}, {2, large}, {3, large}};
        e.attach_order = {0, 1, 2, 3};
        tav_package::HostCall small_call = whole_call("small", 1, 1, 1, 2048, small);
        e.calls = {small_call, whole_call("large", 2, 2, 3, 0, large)};
        // `computed` alone decides whether the descriptor is placed, and so whether the card
        // computes the outputs.
        return encode(std::move(app), computed);
      },
      py::arg("small") = 64, py::arg("large") = 16 * 1024 * 1024, py::arg("computed") = false,
      "A small package with the calls of the C++ invocation benchmark, 'small' and "
      "'large'; with computed=True the card computes their outputs.");
}
