// Rules on the kernel requests: records and arguments that carry nothing
// must be zero, the mailbox carries the ICU reset request only, and the
// bring-up requests come in their order; a handle is attached once, then
// given its ID, before anything else; records are found where the request
// says. A kernel driver refuses a request that breaks them. Every request
// also ends the package's plain configuration writes after a load, and is
// where the load's exchange buffer restore is judged.
#include <fmt/format.h>

#include <algorithm>

#include "tav_driver/requests.hpp"
#include "tav_rules/rules.hpp"

namespace tav_rules {
namespace {

// Requests whose third argument is an integer the driver does not use.
constexpr std::array<unsigned long, 7> VALUE_REQUESTS{
    tav_driver::REQUEST_ATTACH,          tav_driver::REQUEST_SET_ID,           tav_driver::REQUEST_DETACH_ALL_BUFFERS,
    tav_driver::REQUEST_STOP_MONITORING, tav_driver::REQUEST_START_MONITORING, tav_driver::REQUEST_ACCUMULATE_ERRORS,
    tav_driver::REQUEST_NOTIFY_RESET,
};

// The bring-up requests in the only order the card accepts them.
constexpr std::array<unsigned long, 6> BRING_UP{
    tav_driver::REQUEST_STOP_MONITORING,   tav_driver::REQUEST_ICU_MAILBOX,  tav_driver::REQUEST_START_MONITORING,
    tav_driver::REQUEST_ACCUMULATE_ERRORS, tav_driver::REQUEST_NOTIFY_RESET, tav_driver::REQUEST_SET_SECONDARY_ID,
};

std::string name_of(unsigned long request) {
  if (const auto name = tav_driver::request_name(request)) return std::string(*name);
  return fmt::format("0x{:x}", request);
}

}  // namespace

// Judges one kernel request and returns the error the driver would give, or 0. The steps run in a
// fixed order. First come the pending plain writes and any read-back left due. Then the restore is
// judged, before the request number is checked, so even a request unknown to the driver is where a
// load's restore is judged. After that come the bring-up order, then the arguments, then the
// detach bookkeeping.
int RuleChecker::request(CheckedCard& card, unsigned long request, std::uint64_t argument) {
  // With checking off, or once a rule has broken, every request passes with 0 and nothing more is
  // judged.
  if (!checking(card)) return 0;
  end_plain_writes(card);
  // Checking is tested again because ending the plain writes may have faulted the card; the
  // request then gets EINVAL.
  if (!checking(card)) return EINVAL;
  // The kernel driver's model judges the handle's order and the records.
  count(Rule::HandleOrder);
  // These are the three requests that carry a record, the same three that request_record and
  // request_record_size handle.
  if (request == tav_driver::REQUEST_ATTACH_BUFFER || request == tav_driver::REQUEST_ICU_MAILBOX ||
      request == tav_driver::REQUEST_SET_SECONDARY_ID) {
    count(Rule::RequestRecord);
  }
  // A write that left a read-back due must be followed by that read, and a request never is. The
  // exception is a write flagged maybe_no_replay, which was made while configuring to a protocol
  // register before any replay read-back. That case ends configuring instead of failing.
  if (read_back_) {
    // Copied before the reset, since reset destroys the held value.
    const ReadBack expected = *read_back_;
    read_back_.reset();
    if (!expected.maybe_no_replay) {
      count(expected.rule);
      return refuse(card, expected.rule,
                    fmt::format("write of 0x{:x} to 0x{:x} followed by {}, not by a read of 0x{:x}",
                                expected.value, expected.written, name_of(request), expected.read));
    }
    configuring_ = false;
  }
  // The load's restore is made with registers alone, before the host's
  // first request after the guard parked (the detach of buffer 0).
  restore_due(card, name_of(request));
  if (!checking(card)) return 0;

  count(Rule::RequestNumber);
  // request_name gives no name for a number outside the driver's set, and such a request gets
  // ENOTTY rather than refuse's EINVAL.
  if (!tav_driver::request_name(request)) {
    (void)refuse(card, Rule::RequestNumber,
                 fmt::format("request 0x{:x}, which is none of the kernel driver's", request));
    return ENOTTY;
  }
  bring_up_request(card, request);
  if (!checking(card)) return EINVAL;

  // For these requests the argument is an unused integer and must be 0.
  if (std::ranges::find(VALUE_REQUESTS, request) != VALUE_REQUESTS.end()) {
    count(Rule::RequestArgument);
    if (argument != 0) {
      return refuse(
          card, Rule::RequestArgument,
          fmt::format("{} with argument 0x{:x}, which must be 0", name_of(request), argument));
    }
  }
  if (request == tav_driver::REQUEST_DETACH_BUFFER) {
    count(Rule::RequestArgument);
    // The slot must fit in 32 bits before the cast. For example, 0x100000000 is refused, while
    // 0xFFFFFFFF passes unchanged.
    if (argument > 0xFFFFFFFFu) {
      return refuse(
          card, Rule::RequestArgument,
          fmt::format("detach-buffer with argument 0x{:x}, which is not a 32-bit slot", argument));
    }
    detach_requested(card, static_cast<std::uint32_t>(argument));
  }
  if (request == tav_driver::REQUEST_DETACH_ALL_BUFFERS) detach_all_requested(card);
  return checking(card) ? 0 : EINVAL;
}

// bring_up_step_ holds the index in BRING_UP of the last accepted bring-up request. Any request
// while it is set must be the next entry. For example, after STOP_MONITORING (index 0), only
// ICU_MAILBOX (index 1) is taken. A request outside BRING_UP is also refused then. Attach alone
// restarts the sequence, because it clears the step first.
void RuleChecker::bring_up_request(CheckedCard& card, unsigned long request) {
  // A new handle starts its own bring-up; one abandoned on another handle
  // (after a failure) binds nothing.
  if (request == tav_driver::REQUEST_ATTACH) {
    bring_up_step_.reset();
    opening_handle_ = true;
  }
  // Between attach and set-id, opening_handle_ makes every register access a BringUpQuiet failure.
  if (request == tav_driver::REQUEST_SET_ID) opening_handle_ = false;

  count(Rule::BringUpOrder);
  const auto at = std::ranges::find(BRING_UP, request);
  const std::optional<std::size_t> step =
      at == BRING_UP.end()
          ? std::nullopt
          : std::optional<std::size_t>(static_cast<std::size_t>(at - BRING_UP.begin()));
  if (bring_up_step_) {
    // The index + 1 is within bounds, because a step is stored only when step + 1 < 6.
    const unsigned long next = BRING_UP[*bring_up_step_ + 1];
    if (request != next) {
      (void)refuse(card, Rule::BringUpOrder,
                   fmt::format("{} after {}; bring-up continues with {}", name_of(request),
                               name_of(BRING_UP[*bring_up_step_]), name_of(next)));
      return;
    }
  } else if (step && *step != 0) {
    (void)refuse(card, Rule::BringUpOrder,
                 fmt::format("{} outside a bring-up, which begins with {}", name_of(request),
                             name_of(BRING_UP[0])));
    return;
  }
  // After SET_SECONDARY_ID (index 5), 5 + 1 is not below 6, so the step clears and bring-up is
  // over.
  if (step) bring_up_step_ = *step + 1 < BRING_UP.size() ? step : std::nullopt;
}

// Each descriptor keeps its own Handle. Attach is allowed once; a second attach gets EBUSY. Set-id
// needs an attached handle and may repeat. Every other request needs both the attach and the ID.
int RuleChecker::handle_order(CheckedCard& card, int fd, unsigned long request) {
  Handle& handle = handles_[fd];
  if (request == tav_driver::REQUEST_ATTACH) {
    if (handle.attached) {
      // refused counts and faults only while checking, but returns the error either way.
      return refused(card, Rule::HandleOrder, EBUSY, "attach on a handle that is attached already");
    }
    handle.attached = true;
    return 0;
  }
  if (!handle.attached) {
    return refused(card, Rule::HandleOrder, EINVAL,
                   fmt::format("{} before the handle was attached", name_of(request)));
  }
  if (request == tav_driver::REQUEST_SET_ID) {
    handle.id_set = true;
    return 0;
  }
  if (!handle.id_set) {
    return refused(card, Rule::HandleOrder, EINVAL,
                   fmt::format("{} before the handle's ID was set", name_of(request)));
  }
  return 0;
}

// A record that is not the alternative this request decodes to is refused as a null record address
// with EFAULT. decode_request_record gives an empty record for a short buffer.
int RuleChecker::request_record(CheckedCard& card, unsigned long request,
                                const RequestRecord& record) {
  switch (request) {
    case tav_driver::REQUEST_ATTACH_BUFFER: {
      const auto* attach = std::get_if<AttachBufferRecord>(&record);
      if (attach == nullptr) {
        return refused(card, Rule::RequestRecord, EFAULT,
                       "attach-buffer with a null record address");
      }
      if (attach->size == 0) {
        return refused(card, Rule::RequestRecord, EINVAL,
                       fmt::format("attach-buffer of slot {} with size 0", attach->index));
      }
      if (attach->address == 0) {
        return refused(card, Rule::RequestRecord, EFAULT,
                       fmt::format("attach-buffer of slot {} at address 0", attach->index));
      }
      // The end must not overflow 64 bits. For example, address 0xFFFFFFFFFFFFF000 with size
      // 0x2000 sums to 0x1000, which is below the address and so is refused.
      if (attach->address + attach->size < attach->address) {
        return refused(card, Rule::RequestRecord, EINVAL,
                       fmt::format("attach-buffer of slot {}: {} bytes at 0x{:x} wrap around",
                                   attach->index, attach->size, attach->address));
      }
      // Reached only after every check above passes, so attaching sees only well-formed records.
      attaching(card, attach->index, attach->size, attach->address);
      return 0;
    }
    case tav_driver::REQUEST_ICU_MAILBOX: {
      const auto* message = std::get_if<MailboxRecord>(&record);
      if (message == nullptr) {
        return refused(card, Rule::RequestRecord, EFAULT,
                       "icu-mailbox with a null record address");
      }
      // decode_request_record reads the message words only when both addresses are nonzero, so
      // this check comes before the words are judged.
      if (message->sent == 0 || message->received == 0) {
        return refused(card, Rule::RequestRecord, EFAULT,
                       fmt::format("icu-mailbox with message addresses 0x{:x} and 0x{:x}; "
                                   "neither may be null",
                                   message->sent, message->received));
      }
      return mailbox(card, message->request);
    }
    case tav_driver::REQUEST_SET_SECONDARY_ID: {
      const auto* id = std::get_if<ValueRecord>(&record);
      if (id == nullptr) {
        return refused(card, Rule::RequestRecord, EFAULT,
                       "set-secondary-id with a null record address");
      }
      return secondary_id(card, id->value);
    }
    // Other requests carry no record and pass.
    default:
      return 0;
  }
}

int RuleChecker::secondary_id(CheckedCard& card, std::uint32_t id) {
  if (!checking(card)) return 0;
  count(Rule::SecondaryId);
  if (id != 0) {
    return refuse(card, Rule::SecondaryId,
                  fmt::format("set-secondary-id with ID {}, which must be 0", id));
  }
  return 0;
}

int RuleChecker::mailbox(CheckedCard& card, const std::array<std::uint32_t, 5>& message) {
  if (!checking(card)) return 0;
  count(Rule::MailboxMessage);
  // std::array equality compares all five words in order.
  if (message != tav_driver::ICU_RESET_REQUEST.words) {
    return refuse(card, Rule::MailboxMessage,
                  fmt::format("icu-mailbox message 0x{:x} 0x{:x} 0x{:x} 0x{:x} 0x{:x}; the ICU "
                              "takes only the reset request 0x4078020e 0 0 0 0",
                              message[0], message[1], message[2], message[3], message[4]));
  }
  return 0;
}

}  // namespace tav_rules
