// The card's side of the host exchange protocol on HSP register 0x3030.
//
// The model learns the application's host exchange layout from the
// descriptor that was loaded onto the card (see host_descriptor.hpp), found
// in the last loaded tile's memory once the load's final mark has been
// answered. Without one it only answers the handshake. With one it follows
// each call's phase schedule: on every acknowledgement it reads inputs from
// and writes outputs into the host pages, only through the slots attached at
// that moment and within each slot's size, and computes every output byte
// with host_output_byte so a test can predict it. Outputs are computed
// straight into their pages, and an input that is one slice is read where
// it lies, as a card's engine would. A command word it does not
// know, or a page it needs that is not attached, is a card fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/peripheral.hpp"
#include "tav_emulator/timeline.hpp"
#include "tav_package/application.hpp"

namespace tav_emulator {

// Output byte `position` of the `invocation`-th (1-based) invocation of the
// call with `command`, given the call's input as the card holds it
// (`input`, host_data_size of the inputs long; positions no input slice
// covers are 0):
//   key  = command * 0x9E3779B1 + invocation * 0x85EBCA77   (mod 2^32)
//   byte = input[position mod len(input)]  (0 when the input is empty)
//          XOR (key >> (8 * (position mod 4))) & 0xFF
//          XOR (position mod 251)
std::uint8_t host_output_byte(std::uint32_t command, std::uint32_t invocation,
                              std::span<const std::uint8_t> input, std::uint64_t position);

// host_output_byte for positions first, first + 1, ... into `out`.
void fill_host_output(std::uint32_t command, std::uint32_t invocation,
                      std::span<const std::uint8_t> input, std::uint64_t first,
                      std::span<std::uint8_t> out);

// The card's view of a caller's input: each input slice's bytes at its
// place, 0 where no slice reaches. `input` must be as long as the call's
// inputs need.
std::vector<std::uint8_t> card_input(const tav_package::HostCall& call,
                                     std::span<const std::uint8_t> input);

// The output string a host collects when the card wrote every output slice
// of the call's `invocation`-th invocation with `input` as the caller's
// input (positions no output slice covers are 0). Assumes no two output
// slices share page bytes.
std::vector<std::uint8_t> predict_host_output(const tav_package::HostCall& call,
                                              std::span<const std::uint8_t> input,
                                              std::uint32_t invocation);

class HostExchangeModel final : public Peripheral {
 public:
  void on_added(Card& card) override;
  void on_store(Card& card, std::uint32_t offset, std::uint32_t value) override;
  void add_to_report(const Card& card, nlohmann::ordered_json& report) const override;

  // Learns `layout` as a loaded descriptor would teach it (tests that do
  // not load an application); forgets any invocation in progress and the
  // invocation counts.
  void learn(tav_package::HostExchange layout);
  // Back to answering the handshake only.
  void forget();

  // The layout learnt from the last load, if any.
  const std::optional<tav_package::HostExchange>& layout() const { return layout_; }
  // Why the last load's descriptor could not be used ("" when it was, or
  // when the load carried none).
  const std::string& descriptor_error() const { return descriptor_error_; }
  // Invocations of the call named `name` started since the layout was learnt.
  std::uint32_t invocations(std::string_view name) const;
  // Acknowledgements on 0x3030 answered, startup ones included.
  std::uint64_t acknowledgements() const { return acknowledgements_; }
  // Startup handshakes seen (a mark on 0x302C outside a load).
  std::uint64_t startups() const { return startups_; }
  // Whether a call's handshake is under way.
  bool in_call() const { return current_.has_value(); }

 private:
  struct Invocation {
    std::size_t call = 0;
    std::uint32_t number = 0;       // 1-based, per call
    std::uint32_t phase = 0;        // the acknowledgement expected next
    std::uint32_t final_phase = 0;  // the acknowledgement that ends the call
    bool streaming = false;
    std::size_t outputs_written = 0;  // output batches written so far
    // The call's input as the card holds it: held_ (a copy, for calls whose
    // input arrives in pieces) or the input page itself, read in place.
    std::span<const std::uint8_t> input;
  };
  // What the card knows of a call of the layout, worked out once when the
  // layout is learnt rather than on every invocation.
  struct CallPlan {
    std::uint32_t invocations = 0;  // started since the layout was learnt
    bool streaming = false;         // its slices share page bytes
    // Its one input slice is the whole input: the card reads it in place.
    bool input_in_place = false;
    std::uint64_t input_size = 0;  // host_data_size of its inputs
  };

  void sync_mark(Card& card, std::uint32_t value);
  void acknowledgement(Card& card);
  bool begin_invocation(Card& card);
  bool run_phase(Card& card, Invocation& invocation);
  bool read_inputs(Card& card, const Invocation& invocation, std::size_t begin, std::size_t end);
  bool view_input(Card& card, Invocation& invocation);
  // Runs `fill` on held_; a card fault naming `call` when it cannot hold it.
  template <typename Fill>
  bool hold_input(Card& card, std::string_view call, Fill&& fill);
  bool write_output_batches(Card& card, Invocation& invocation, std::size_t until);
  bool page_attached(Card& card, std::uint32_t page, std::string_view call, std::uint32_t phase);
  void learn_from_load(Card& card, const LoaderModel& loader);
  LoaderModel* loader(Card& card);

  std::optional<tav_package::HostExchange> layout_;
  std::string descriptor_error_;
  std::vector<CallPlan> plans_;  // per call of layout_
  std::optional<Invocation> current_;
  bool startup_pending_ = false;
  std::uint64_t acknowledgements_ = 0;
  std::uint64_t startups_ = 0;

  bool loader_searched_ = false;
  LoaderModel* loader_ = nullptr;
  LoaderModel::Phase loader_phase_ = LoaderModel::Phase::Idle;  // at the last 0x302C mark
  // The input of the call under way when the card must assemble it from
  // several slices or batches; kept from call to call, so its memory is
  // reused.
  std::vector<std::uint8_t> held_;
  timeline::PhaseTraffic traffic_;  // what the phase being served moved
};

}  // namespace tav_emulator
