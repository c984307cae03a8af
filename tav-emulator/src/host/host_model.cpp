// The emulated card's host exchange: the startup handshake, the phase
// schedule of each call, and data movement through attached slots only.
//
// Schedule of a call with P phases, I input batches and O output batches,
// by the acknowledgement (numbered from 0) during which the card acts:
// - the last one, F, is P when P is odd and the call has outputs (the host
//   sends one extra), else P - 1; it ends the call;
// - whole-call (no slices share page bytes): at F the card reads every input
//   slice and writes every output slice;
// - streaming: at 2b (b < I) it reads input batch b; at 2(I + k) - 1 it
//   writes output batch k - 1, just before the host captures it at 2(I + k);
//   at F it writes every output batch not written yet.
#include "tav_emulator/host_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "tav_driver/host_data.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/registers.hpp"
#include "tav_log/span.hpp"

namespace tav_emulator {
namespace {

using tav_package::HostCall;
using tav_package::HostSlice;

// Slice indices [begin, end) of batch `batch` of a validated batch-end list.
std::pair<std::size_t, std::size_t> batch_slices(const std::vector<std::uint32_t>& ends,
                                                 std::size_t batch) {
  return {batch == 0 ? 0 : ends[batch - 1], ends[batch]};
}

}  // namespace

void HostExchangeModel::on_added(Card& card) { card.claim_marks(HSP_SYNC_B); }

void HostExchangeModel::on_store(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (card.faulted() || (value & 0xFFFF) == 0) return;
  if (offset == HSP_SYNC_A) {
    sync_mark(card, value);
  } else if (offset == HSP_SYNC_B) {
    acknowledgement(card);
  }
}

LoaderModel* HostExchangeModel::loader(Card& card) {
  if (!loader_searched_) {
    loader_ = card.find_peripheral<LoaderModel>();
    loader_searched_ = true;
  }
  return loader_;
}

void HostExchangeModel::sync_mark(Card& card, std::uint32_t /*value*/) {
  // The load protocol owns 0x302C while a load runs; the loader model has
  // already answered this mark, so its phase tells what the mark was.
  if (LoaderModel* l = loader(card)) {
    const LoaderModel::Phase now = l->phase();
    const LoaderModel::Phase before = std::exchange(loader_phase_, now);
    const bool loading =
        now == LoaderModel::Phase::Receiving || now == LoaderModel::Phase::Executing;
    if (loading) {
      // A new application is arriving: what the card knew is gone.
      if (before == LoaderModel::Phase::Idle || before == LoaderModel::Phase::Done) forget();
      return;
    }
    if (now == LoaderModel::Phase::Done && before != LoaderModel::Phase::Done) {
      learn_from_load(card, *l);
      return;
    }
  }
  // A mark outside a load opens the session's startup handshake: the next
  // acknowledgement on 0x3030 belongs to it, not to a call.
  startup_pending_ = true;
  current_.reset();
  ++startups_;
}

void HostExchangeModel::learn_from_load(Card& card, const LoaderModel& loader) {
  forget();
  const std::vector<std::uint32_t>& tiles = loader.tiles_received();
  if (tiles.empty()) return;
  const std::uint32_t tile = tiles.back();
  const TileMemory& memory = loader.tile_memory();
  constexpr std::uint32_t IMAGE_START = 0x4C010;
  const std::uint32_t end = memory.written_end(tile);
  if (end <= IMAGE_START) return;
  const std::vector<std::uint8_t> image = memory.read(tile, IMAGE_START, end - IMAGE_START);
  std::optional<FoundHostDescriptor> found = find_host_descriptor(image, IMAGE_START);
  if (!found) return;  // no descriptor: the card answers the handshake only
  if (!found->exchange) {
    descriptor_error_ = found->exchange.error();
    card.fault(fmt::format("host exchange descriptor at 0x{:x} on tile {}: {}", found->address,
                           tile, descriptor_error_));
    return;
  }
  learn(std::move(*found->exchange));
}

void HostExchangeModel::learn(tav_package::HostExchange layout) {
  forget();
  plans_.reserve(layout.calls.size());
  for (const HostCall& call : layout.calls) {
    CallPlan plan;
    plan.streaming = tav_driver::host_call_reuses_storage(call);
    plan.input_size = tav_driver::host_data_size(call.inputs);
    plan.input_in_place =
        !plan.streaming && call.inputs.size() == 1 && call.inputs.front().file_offset == 0;
    plans_.push_back(plan);
  }
  layout_ = std::move(layout);
}

void HostExchangeModel::forget() {
  layout_.reset();
  descriptor_error_.clear();
  plans_.clear();
  current_.reset();
  startup_pending_ = false;
}

std::uint32_t HostExchangeModel::invocations(std::string_view name) const {
  if (!layout_) return 0;
  for (std::size_t i = 0; i < layout_->calls.size(); ++i) {
    if (layout_->calls[i].name == name) return plans_[i].invocations;
  }
  return 0;
}

void HostExchangeModel::acknowledgement(Card& card) {
  ++acknowledgements_;
  if (startup_pending_) {
    startup_pending_ = false;
    card.complete_mark(HSP_SYNC_B);
    return;
  }
  if (!layout_) {
    card.complete_mark(HSP_SYNC_B);
    return;
  }
  if (!current_ && !begin_invocation(card)) return;
  // The clock is read for the trace only, and only when something records.
  const bool traced = tav_log::spans_enabled();
  const std::chrono::nanoseconds served_at =
      traced ? card.clock().now() : std::chrono::nanoseconds{};
  const std::uint32_t phase = current_->phase;
  traffic_ = {};
  if (!run_phase(card, *current_)) return;
  if (traced) {
    timeline::phase_served(card.trace_process(), layout_->calls[current_->call].name,
                           current_->number, phase, traffic_, served_at, card.clock().now());
  }
  if (current_->phase > current_->final_phase) current_.reset();
  card.complete_mark(HSP_SYNC_B);
}

template <typename Fill>
bool HostExchangeModel::hold_input(Card& card, std::string_view call, Fill&& fill) {
  try {
    fill();
    return true;
  } catch (const std::exception&) {  // no memory for it, or more than a vector holds
    card.fault(fmt::format("host exchange: input of call {} is too large to hold", call));
    return false;
  }
}

bool HostExchangeModel::begin_invocation(Card& card) {
  const tav_package::HostExchange& layout = *layout_;
  if (card.attachment(layout.command_page) == nullptr) {
    card.fault(fmt::format("host exchange: command page {} is not attached", layout.command_page));
    return false;
  }
  std::array<std::byte, 4> word{};
  if (!card.read_host(layout.command_page, layout.command_offset, word)) return false;
  std::uint32_t command = 0;
  for (std::size_t i = 0; i < 4; ++i) command |= static_cast<std::uint32_t>(word[i]) << (8 * i);
  const auto call = std::ranges::find_if(
      layout.calls, [command](const HostCall& c) { return c.command == command; });
  if (call == layout.calls.end()) {
    card.fault(fmt::format("host exchange: unknown command word 0x{:x}", command));
    return false;
  }
  if (call->phases == 0) {
    card.fault(
        fmt::format("host exchange: acknowledgement for call {}, which has no phases", call->name));
    return false;
  }
  Invocation invocation;
  invocation.call = static_cast<std::size_t>(call - layout.calls.begin());
  CallPlan& plan = plans_[invocation.call];
  invocation.number = ++plan.invocations;
  invocation.final_phase =
      call->phases % 2 == 1 && !call->outputs.empty() ? call->phases : call->phases - 1;
  invocation.streaming = plan.streaming;
  if (!plan.input_in_place) {
    // Assembled from its slices: zero where none reaches.
    if (!hold_input(card, call->name, [&] { held_.assign(plan.input_size, 0); })) return false;
    invocation.input = held_;
  }
  current_ = invocation;
  return true;
}

bool HostExchangeModel::run_phase(Card& card, Invocation& invocation) {
  const HostCall& call = layout_->calls[invocation.call];
  const std::uint32_t phase = invocation.phase;
  const std::size_t input_batches = call.input_batch_ends.size();
  const std::size_t output_batches = call.output_batch_ends.size();
  if (invocation.streaming) {
    if (phase % 2 == 0 && phase / 2 < input_batches) {
      const auto [begin, end] = batch_slices(call.input_batch_ends, phase / 2);
      if (!read_inputs(card, invocation, begin, end)) return false;
    }
    const std::size_t k = (static_cast<std::size_t>(phase) + 1) / 2;
    if (phase % 2 == 1 && k > input_batches && k - input_batches <= output_batches) {
      if (!write_output_batches(card, invocation, k - input_batches)) return false;
    }
  }
  if (phase == invocation.final_phase) {
    const bool read =
        plans_[invocation.call].input_in_place
            ? view_input(card, invocation)
            : invocation.streaming || read_inputs(card, invocation, 0, call.inputs.size());
    if (!read) return false;
    if (!write_output_batches(card, invocation, output_batches)) return false;
  }
  ++invocation.phase;
  return true;
}

bool HostExchangeModel::read_inputs(Card& card, const Invocation& invocation, std::size_t begin,
                                    std::size_t end) {
  const HostCall& call = layout_->calls[invocation.call];
  for (std::size_t i = begin; i < end; ++i) {
    const HostSlice& slice = call.inputs[i];
    if (!page_attached(card, slice.page, call.name, invocation.phase)) return false;
    const auto into = std::as_writable_bytes(
        std::span<std::uint8_t>(held_).subspan(slice.file_offset, slice.size));
    if (!card.read_host(slice.page, slice.page_offset, into)) return false;
    ++traffic_.pages_read;
    traffic_.bytes_read += slice.size;
  }
  return true;
}

bool HostExchangeModel::view_input(Card& card, Invocation& invocation) {
  const HostCall& call = layout_->calls[invocation.call];
  const HostSlice& slice = call.inputs.front();
  if (!page_attached(card, slice.page, call.name, invocation.phase)) return false;
  const std::optional<std::span<const std::byte>> view =
      card.view_host(slice.page, slice.page_offset, slice.size);
  if (!view) return false;
  ++traffic_.pages_read;
  traffic_.bytes_read += slice.size;
  invocation.input = {reinterpret_cast<const std::uint8_t*>(view->data()), view->size()};
  // Outputs are written while the input is read: a host that attached one
  // memory as two slots, so that an output lies over the input, gets the
  // input as it was before the first output byte, from a copy.
  const auto begin = reinterpret_cast<std::uintptr_t>(invocation.input.data());
  const std::uintptr_t end = begin + invocation.input.size();
  for (const HostSlice& out : call.outputs) {
    const Attachment* page = card.attachment(out.page);
    if (page == nullptr) continue;  // faulted when the card reaches it
    const std::uintptr_t from = page->address + out.page_offset;
    if (from < end && begin < from + out.size) {
      const std::span<const std::uint8_t> input = invocation.input;
      if (!hold_input(card, call.name, [&] { held_.assign(input.begin(), input.end()); })) {
        return false;
      }
      invocation.input = held_;
      break;
    }
  }
  return true;
}

bool HostExchangeModel::write_output_batches(Card& card, Invocation& invocation,
                                             std::size_t until) {
  const HostCall& call = layout_->calls[invocation.call];
  for (; invocation.outputs_written < until; ++invocation.outputs_written) {
    const auto [begin, end] = batch_slices(call.output_batch_ends, invocation.outputs_written);
    for (std::size_t i = begin; i < end; ++i) {
      const HostSlice& slice = call.outputs[i];
      if (!page_attached(card, slice.page, call.name, invocation.phase)) return false;
      const std::optional<std::span<std::byte>> into =
          card.edit_host(slice.page, slice.page_offset, slice.size);
      if (!into) return false;
      fill_host_output(call.command, invocation.number, invocation.input, slice.file_offset,
                       {reinterpret_cast<std::uint8_t*>(into->data()), into->size()});
      ++traffic_.pages_written;
      traffic_.bytes_written += slice.size;
    }
  }
  return true;
}

bool HostExchangeModel::page_attached(Card& card, std::uint32_t page, std::string_view call,
                                      std::uint32_t phase) {
  if (card.attachment(page) != nullptr) return true;
  card.fault(fmt::format("host exchange: call {} phase {} needs page {}, which is not attached",
                         call, phase, page));
  return false;
}

void HostExchangeModel::add_to_report(const Card& /*card*/, nlohmann::ordered_json& report) const {
  nlohmann::ordered_json section;
  section["descriptor"] = layout_.has_value();
  section["startups"] = startups_;
  section["acknowledgements"] = acknowledgements_;
  nlohmann::ordered_json calls = nlohmann::ordered_json::object();
  if (layout_) {
    for (std::size_t i = 0; i < layout_->calls.size(); ++i) {
      calls[layout_->calls[i].name] = plans_[i].invocations;
    }
  }
  section["invocations"] = std::move(calls);
  report["host_exchange"] = std::move(section);
}

}  // namespace tav_emulator
