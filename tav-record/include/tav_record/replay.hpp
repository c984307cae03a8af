// The replaying card: a platform that answers the host from a recording.
//
// What the host sends (opens, mappings, request records, register writes,
// sleeps, the buffers it hands the card) must repeat the recording; what the
// card answered (results, errors, returned records, register values, clock
// readings, the bytes it wrote into attached buffers) is played back. The
// first difference faults the card: it is logged once (ERROR, target
// "tav_record"), requests then fail with EIO, registers read all ones and
// each clock reading is an hour after the last, so the host's next wait ends
// at once. The host's own error then says little (a timeout, an I/O error):
// a tool prints process_replay_divergence() in its place.
//
// A poll plays as its first and its last cycle, whatever its count: the
// replay of a wait costs the same under a frozen clock as under a running
// one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tav_driver/platform.hpp"
#include "tav_record/events.hpp"

namespace tav_record {

class ReplayPlatform final : public tav_driver::Platform {
 public:
  explicit ReplayPlatform(Recording recording);
  ~ReplayPlatform() override;
  ReplayPlatform(const ReplayPlatform&) = delete;
  ReplayPlatform& operator=(const ReplayPlatform&) = delete;

  // "event 1234: recorded store 0x302c = 1, host read 0x3030", or nullopt
  // while the host follows the recording.
  const std::optional<std::string>& divergence() const;
  // Events played so far, and whether that is all of them.
  std::size_t position() const;
  bool finished() const;

  int open(const char* path, int flags) override;
  // A recording holds no card: the lock is always free (and not recorded).
  int lock(int) override { return 0; }
  void* map(int fd, std::size_t length) override;
  int unmap(void* address, std::size_t length) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The divergence found by the replaying card installed as the process
// platform (TAV_EMULATOR=replay=...), if one is installed and the host left
// its recording: "event 1234: recorded store 0x302c = 1, host read 0x3030".
// What a tool prints instead of the error its run ended with.
[[nodiscard]] std::optional<std::string> process_replay_divergence();

}  // namespace tav_record
