// inotify and an eventfd behind one poll.
#include "directory_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tav_os/os_error.hpp"

namespace tav_device_plugin {

std::expected<DirectoryWatch, std::string> DirectoryWatch::create() {
  // Non-blocking, so the read loop in wait() ends once the queue is drained instead of blocking.
  tav_os::UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify) return std::unexpected(fmt::format("inotify: {}", tav_os::os_error_display(errno)));
  tav_os::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(fmt::format("eventfd: {}", tav_os::os_error_display(errno)));
  return DirectoryWatch(std::move(notify), std::move(wake));
}

std::expected<int, std::string> DirectoryWatch::add(const std::string& directory,
                                                    std::string prefix) {
  // The self events report the directory itself going away, which inotify follows with IN_IGNORED;
  // IN_ONLYDIR makes add fail on anything but a directory.
  constexpr std::uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  const int watch = ::inotify_add_watch(notify_.get(), directory.c_str(), EVENTS);
  if (watch < 0)
    return std::unexpected(fmt::format("{}: {}", directory, tav_os::os_error_display(errno)));
  // Adding a directory that is already watched yields the same watch number, so its prefix is
  // replaced.
  prefixes_[watch] = std::move(prefix);
  return watch;
}

DirectoryWatch::Events DirectoryWatch::wait(std::chrono::milliseconds timeout,
                                            const std::stop_token& stop) {
  const int wake = wake_.get();
  // The callback is registered before the stop check, so a stop arriving between that check and
  // poll still wakes the poll through the eventfd; a stop already requested runs it at once.
  const std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    // A full counter already wakes the poll; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  });
  Events seen;
  if (stop.stop_requested()) return seen;
  std::array<pollfd, 2> fds{{{notify_.get(), POLLIN, 0}, {wake, POLLIN, 0}}};
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  // A timeout, a poll error, or only the eventfd being ready gives no events.
  if (ready <= 0 || (fds[0].revents & POLLIN) == 0) return seen;
  // The buffer is aligned for inotify_event and holds many events per read.
  alignas(inotify_event) std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(notify_.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      // The header is copied out rather than cast in place, because events after the first need
      // not be aligned.
      std::memcpy(&event, buffer.data() + at, sizeof event);
      // The name is NUL-padded to `len` bytes; strnlen drops the padding.
      const std::string_view name(buffer.data() + at + sizeof(inotify_event),
                                  ::strnlen(buffer.data() + at + sizeof(inotify_event), event.len));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // IN_IGNORED means the kernel removed the watch, so it is reported as both dropped and
      // changed, and its prefix is forgotten.
      if ((event.mask & IN_IGNORED) != 0) {
        seen.dropped.insert(event.wd);
        seen.changed.insert(event.wd);
        prefixes_.erase(event.wd);
        continue;
      }
      // An event on the directory itself has no name; others count when
      // their name has the watch's prefix.
      const auto prefix = prefixes_.find(event.wd);
      // With prefix "tav", "tav0" counts and "ttyS0" does not; a watch with no recorded prefix
      // counts every event.
      if (event.len == 0 || prefix == prefixes_.end() || name.starts_with(prefix->second)) {
        seen.changed.insert(event.wd);
      }
    }
  }
  return seen;
}

}  // namespace tav_device_plugin
