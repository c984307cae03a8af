// Test helpers for the emulated host: a host built from TAV_EMULATOR's
// grammar, and a descriptor opened and mapped on it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tav_emulator/emulated_host.hpp"
#include "tav_emulator/registers.hpp"

namespace tav_emulator::testing {

// A host built from TAV_EMULATOR's grammar, on virtual time. The binding
// rules are off: these tests drive the cards with bare accesses no host
// would make (the rules have their own tests, with the real host).
inline EmulatedHost make_host(const std::string& settings) {
  auto parsed = parse_host_settings(settings + ",virtual-clock,rules=off");
  EXPECT_TRUE(parsed.has_value()) << settings << ": " << parsed.error();
  return EmulatedHost(parsed.value_or(HostSettings{}));
}

// A descriptor opened and its window mapped on the host.
struct Opened {
  int fd = -1;
  volatile std::uint32_t* window = nullptr;
};
inline Opened open_and_map(EmulatedHost& host, const std::string& node) {
  Opened opened;
  opened.fd = host.open(node.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(opened.fd, 0) << node << ": " << std::strerror(errno);
  if (opened.fd >= 0) {
    opened.window = static_cast<volatile std::uint32_t*>(host.map(opened.fd, WINDOW_SIZE));
  }
  return opened;
}

inline int error_of(int result) { return result < 0 ? errno : 0; }

}  // namespace tav_emulator::testing
