// Creating a host session: checking the host exchange it is given, laying
// its pages out in one arena and allocating that arena.
#include "tav_driver/host_session.hpp"

#include <algorithm>
#include <utility>

#include "tav_os/pages.hpp"

namespace tav_driver {

std::expected<HostPageLayout, DriverError> layout_host_pages(
    std::span<const tav_package::HostPage> pages, long host_page_size) {
  // A power of two: exactly one bit set.
  if (host_page_size <= 0 || (host_page_size & (host_page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment = static_cast<std::size_t>(host_page_size);
  HostPageLayout layout;
  layout.pages.reserve(pages.size());
  for (const tav_package::HostPage& page : pages) {
    std::size_t rounded = 0;
    if (__builtin_add_overflow(layout.storage_size, alignment - 1, &rounded)) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    const std::size_t offset = rounded & ~(alignment - 1);
    layout.pages.insert_or_assign(page.index, HostPageRange{offset, page.size});
    if (__builtin_add_overflow(offset, page.size, &layout.storage_size)) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
  }
  return layout;
}

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            tav_package::HostExchange protocol,
                                                            PagePolicy pages) {
  return create(device, std::move(protocol), static_cast<long>(tav_os::page_size()), pages);
}

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            tav_package::HostExchange protocol,
                                                            long host_page_size, PagePolicy pages) {
  // Every later step indexes pages by these rules (slices inside their
  // pages, the command word inside its page, batch ends inside the slice
  // lists), so an exchange that breaks them never becomes a session.
  if (auto valid = tav_package::validate_host_exchange(protocol); !valid) {
    return std::unexpected(DriverError(std::move(valid.error())));
  }
  std::expected<HostPageLayout, DriverError> layout =
      layout_host_pages(protocol.pages, host_page_size);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::expected<HostBuffer, DriverError> storage =
      HostBuffer::create(std::max<std::size_t>(layout->storage_size, 1), pages);
  if (!storage) return std::unexpected(std::move(storage.error()));
  std::vector<bool> streaming_calls;
  streaming_calls.reserve(protocol.calls.size());
  for (const tav_package::HostCall& call : protocol.calls) {
    streaming_calls.push_back(host_call_reuses_storage(call));
  }
  return HostSession(device, std::move(protocol), std::move(layout->pages), std::move(*storage),
                     std::move(streaming_calls));
}

HostSession::HostSession(const Device& device, tav_package::HostExchange protocol,
                         HostPageTable pages, HostBuffer storage, std::vector<bool> streaming_calls)
    : device_(&device),
      streaming_calls_(std::move(streaming_calls)),
      invocation_counts_(streaming_calls_.size(), 0),
      pages_(std::move(pages)),
      storage_(std::move(storage)),
      attached_pages_(device),
      protocol_(std::move(protocol)) {}

}  // namespace tav_driver
