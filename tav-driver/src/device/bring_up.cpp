// Device bring-up after open: the ICU reset through the mailbox, with the
// kernel driver's error monitoring stopped around it.
#include <cstdint>

#include "tav_driver/device.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {

// Monitoring is stopped, the ICU reset is exchanged and checked, then monitoring is restarted,
// errors accumulated, the reset notified and the secondary ID set; the first failure returns at
// once, leaving monitoring stopped if it came after the stop.
std::expected<void, DriverError> Device::initialize() const {
  tav_log::Span span = TAV_SPAN("tav_driver", "initialize device");
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "initializing TAV device");
  if (auto r = ioctl_value(REQUEST_STOP_MONITORING, 0, "stop monitoring"); !r)
    return span.end(std::move(r));

  std::expected<MailboxMessage, DriverError> response = mailbox(ICU_RESET_REQUEST);
  if (!response) return span.end(std::unexpected(std::move(response.error())));
  // Only the echoed command in the upper half of word 0 acknowledges the reset.
  if ((response->words[0] >> 16) != (ICU_RESET_REQUEST.words[0] >> 16)) {
    return span.end(std::unexpected(DriverError::invalid("unexpected ICU reset response")));
  }

  if (auto r = ioctl_value(REQUEST_START_MONITORING, 0, "start monitoring"); !r)
    return span.end(std::move(r));
  if (auto r = ioctl_value(REQUEST_ACCUMULATE_ERRORS, 0, "accumulate errors"); !r)
    return span.end(std::move(r));
  if (auto r = ioctl_value(REQUEST_NOTIFY_RESET, 0, "notify reset"); !r)
    return span.end(std::move(r));
  // The secondary ID sent is zero, passed by address.
  std::uint32_t secondary_id = 0;
  if (auto r = ioctl_pointer(REQUEST_SET_SECONDARY_ID, &secondary_id, "set secondary TAV ID"); !r) {
    return span.end(std::move(r));
  }
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "TAV device initialized");
  return {};
}

std::expected<MailboxMessage, DriverError> Device::mailbox(MailboxMessage request) const {
  tav_log::Span span = TAV_SPAN("tav_driver", "mailbox exchange");
  MailboxMessage response{};
  // The kernel gets the addresses of the request copy and the response on this frame, which only
  // hold while this call runs.
  MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&request),
                           reinterpret_cast<std::uintptr_t>(&response)};
  if (auto sent = ioctl_pointer(REQUEST_ICU_MAILBOX, &argument, "ICU mailbox transaction"); !sent) {
    return span.end(std::unexpected(std::move(sent.error())));
  }
  return response;
}

}  // namespace tav_driver
