// Rules on the kernel requests: records and arguments that carry nothing
// must be zero, the mailbox carries the ICU reset request only, and the
// bring-up requests come in their order. A kernel driver refuses a request
// that breaks them.
#include <fmt/format.h>

#include <algorithm>

#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_emulator {
namespace {

// Requests whose third argument is an integer the driver does not use.
constexpr std::array<unsigned long, 7> VALUE_REQUESTS{
    REQ_ATTACH,          REQ_SET_ID,           REQ_DETACH_ALL_BUFFERS,
    REQ_STOP_MONITORING, REQ_START_MONITORING, REQ_ACCUMULATE_ERRORS,
    REQ_NOTIFY_RESET,
};

// The bring-up requests in the only order the card accepts them.
constexpr std::array<unsigned long, 6> BRING_UP{
    REQ_STOP_MONITORING,   REQ_ICU_MAILBOX,  REQ_START_MONITORING,
    REQ_ACCUMULATE_ERRORS, REQ_NOTIFY_RESET, REQ_SET_SECONDARY_ID,
};

constexpr std::array<std::uint32_t, 5> ICU_RESET_REQUEST{0x4078020E, 0, 0, 0, 0};

std::string name_of(unsigned long request) {
  if (const auto name = request_name(request)) return std::string(*name);
  return fmt::format("0x{:x}", request);
}

}  // namespace

int RuleChecker::request(Card& card, unsigned long request, std::uint64_t argument) {
  if (!checking(card)) return 0;
  // The load's restore is made with registers alone, before the host's
  // first request after the final mark (the detach of buffer 0).
  restore_due(card, name_of(request).c_str());
  if (!checking(card)) return 0;
  if (request == REQ_DETACH_BUFFER && argument <= 0xFFFFFFFFu) {
    // Asked to go: a refusal by the kernel is no fault of the host's.
    prepared_slots_.erase(static_cast<std::uint32_t>(argument));
    detached_since_detach_all_ = true;
  }

  count(Rule::BringUpOrder);
  const auto at = std::find(BRING_UP.begin(), BRING_UP.end(), request);
  const std::optional<std::size_t> step =
      at == BRING_UP.end()
          ? std::nullopt
          : std::optional<std::size_t>(static_cast<std::size_t>(at - BRING_UP.begin()));
  if (bring_up_step_) {
    const unsigned long next = BRING_UP[*bring_up_step_ + 1];
    if (request != next) {
      return refuse(card, Rule::BringUpOrder,
                    fmt::format("{} after {}; bring-up continues with {}", name_of(request),
                                name_of(BRING_UP[*bring_up_step_]), name_of(next)));
    }
  } else if (step && *step != 0) {
    return refuse(card, Rule::BringUpOrder,
                  fmt::format("{} outside a bring-up, which begins with {}", name_of(request),
                              name_of(BRING_UP[0])));
  }

  if (std::find(VALUE_REQUESTS.begin(), VALUE_REQUESTS.end(), request) != VALUE_REQUESTS.end()) {
    count(Rule::RequestArgument);
    if (argument != 0) {
      return refuse(
          card, Rule::RequestArgument,
          fmt::format("{} with argument 0x{:x}, which must be 0", name_of(request), argument));
    }
  }

  if (step) bring_up_step_ = *step + 1 < BRING_UP.size() ? step : std::nullopt;
  return 0;
}

int RuleChecker::secondary_id(Card& card, std::uint32_t id) {
  if (!checking(card)) return 0;
  count(Rule::SecondaryId);
  if (id != 0) {
    return refuse(card, Rule::SecondaryId,
                  fmt::format("set-secondary-id with ID {}, which must be 0", id));
  }
  return 0;
}

int RuleChecker::mailbox(Card& card, const std::array<std::uint32_t, 5>& message) {
  if (!checking(card)) return 0;
  count(Rule::MailboxMessage);
  if (message != ICU_RESET_REQUEST) {
    return refuse(card, Rule::MailboxMessage,
                  fmt::format("icu-mailbox message 0x{:x} 0x{:x} 0x{:x} 0x{:x} 0x{:x}; the ICU "
                              "takes only the reset request 0x4078020e 0 0 0 0",
                              message[0], message[1], message[2], message[3], message[4]));
  }
  return 0;
}

}  // namespace tav_emulator
