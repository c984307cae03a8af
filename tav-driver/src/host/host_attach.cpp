// The session's startup handshake, page attachment and host
// synchronisation writes with their optional random delay.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>

#include "tav_driver/host_session.hpp"
#include "tav_log/log.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {

std::expected<void, DriverError> HostSession::start() {
  tav_log::Span span = TAV_SPAN("tav_driver", "start session");
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "starting host exchange session",
                tav_log::number("startup_mark", protocol_.startup_mark));
  if (auto prepared =
          device_->write_config(HOST_ATTACH_PREPARE_REGISTER, HOST_ATTACH_PREPARE_VALUE);
      !prepared) {
    return span.end(std::move(prepared));
  }
  delay_host_write();
  if (device_->stop_requested()) return span.end(std::unexpected(stopped_error()));
  // The startup mark is always 1; the package's startup_mark is only logged.
  if (auto marked = device_->set_mark(1); !marked) return span.end(std::move(marked));
  if (auto ready = device_->wait_mark(HSP_SYNC_CONTROL_B, 0, HOST_MARK_TIMEOUT); !ready) {
    return span.end(std::move(ready));
  }
  if (auto attached = attach(); !attached) return span.end(std::move(attached));
  if (auto acknowledged = acknowledge_device(); !acknowledged)
    return span.end(std::move(acknowledged));
  if (auto cleared = device_->wait_mark(HSP_SYNC_CONTROL_B, 0, HOST_MARK_TIMEOUT); !cleared) {
    return span.end(std::move(cleared));
  }
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "host exchange session started");
  return {};
}

std::expected<void, DriverError> HostSession::attach() {
  tav_log::Span span = TAV_SPAN("tav_driver", "attach pages",
                                tav_log::number("pages", protocol_.attach_order.size()));
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "attaching host exchange pages",
                tav_log::number("pages", protocol_.attach_order.size()));
  // Dropping the previous set detaches its pages one by one, newest first.
  attached_pages_ = BufferAttachments(*device_);
  if (auto detached = device_->detach_all_buffers(); !detached)
    return span.end(std::move(detached));
  BufferAttachments attaching(*device_);
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end()) {
      return span.end(
          std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index))));
    }
    if (auto prepared =
            device_->write_config(HOST_ATTACH_PREPARE_REGISTER, HOST_ATTACH_PREPARE_VALUE);
        !prepared) {
      return span.end(std::move(prepared));
    }
    std::uint8_t* address = storage_.data() + page->second.offset;
    if (auto done = attaching.attach(index, address, page->second.size); !done)
      return span.end(std::move(done));
  }
  attached_pages_ = std::move(attaching);
  return {};
}

std::expected<void, DriverError> HostSession::acknowledge_device() {
  delay_host_write();
  // A stop asked for during the delay ends the call before the card is told
  // anything more.
  if (device_->stop_requested()) return std::unexpected(stopped_error());
  return device_->write_sync_mark(HSP_SYNC_CONTROL_B, 1);
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  std::uniform_int_distribution<std::uint64_t> draw(0, write_jitter_->max_micros);
  const std::uint64_t delay_micros = draw(write_jitter_->rng);
  TAV_LOG_EVENT(tav_log::Level::Trace, "tav_driver", "delaying host synchronization write",
                tav_log::number("delay_micros", delay_micros));
  // The platform sleeps in signed nanoseconds; a longer delay is slept in
  // pieces. A zero delay still sleeps (for nothing), as every draw does.
  // When the device's owner can ask for a stop, the pieces are short and the
  // rest of the delay is dropped once it asks.
  constexpr std::uint64_t MAX_PIECE_MICROS =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  constexpr std::uint64_t STOPPABLE_PIECE_MICROS = 10'000;
  const bool stoppable = device_->stop_token().stop_possible();
  const std::uint64_t max_piece = stoppable ? STOPPABLE_PIECE_MICROS : MAX_PIECE_MICROS;
  std::uint64_t remaining = delay_micros;
  do {
    if (stoppable && device_->stop_requested()) return;
    const std::uint64_t piece = std::min(remaining, max_piece);
    device_->platform().sleep(std::chrono::microseconds(static_cast<std::int64_t>(piece)));
    remaining -= piece;
  } while (remaining != 0);
}

}  // namespace tav_driver
