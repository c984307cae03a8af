// Large host buffers keep the HostBuffer contract (page-aligned, zero,
// faulted in, released whole) whether they come on huge pages or, under
// PagePolicy::Ordinary or from a kernel that refuses them, from the plain
// mapping; and a kernel short of memory for the pre-fault is an error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host_memory.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t whole_pages(std::size_t size) {
  return (size + page_size() - 1) / page_size() * page_size();
}

// The process's mapped bytes (VmSize), read without allocating so that
// nothing but the buffer under test moves it between two reads.
std::size_t mapped_bytes() {
  char text[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "VmSize:");
  return line == nullptr ? 0 : std::strtoull(line + 7, nullptr, 10) * 1024;
}

// Scratch for the checks below, outside the heap: between two readings of
// mapped_bytes() nothing but the buffer under test may map memory, and a
// heap that grows does.
std::array<unsigned char, 1 << 15> page_states;
const std::array<std::uint8_t, 1 << 16> zeros{};

// Whether every page of [data, data + size) is resident; nullopt (with
// errno ENOMEM from the kernel) when part of the range is not mapped.
std::optional<bool> all_resident(const std::uint8_t* data, std::size_t size) {
  const std::size_t count = whole_pages(size) / page_size();
  if (count > page_states.size()) return false;
  if (::mincore(const_cast<std::uint8_t*>(data), size, page_states.data()) != 0) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if ((page_states[i] & 1) == 0) return false;
  }
  return true;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), zeros.size());
    if (std::memcmp(bytes.data(), zeros.data(), n) != 0) return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= wanted && wanted < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

// Whether this kernel offers what the huge-page path asks for: the advice
// and pre-faulting by advice (Linux 5.14).
bool kernel_offers_huge_pages() {
  void* probe =
      ::mmap(nullptr, HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool offered = ::madvise(probe, HUGE_PAGE_BYTES, MADV_HUGEPAGE) == 0 &&
                       ::madvise(probe, HUGE_PAGE_BYTES, MADV_POPULATE_WRITE) == 0;
  ::munmap(probe, HUGE_PAGE_BYTES);
  return offered;
}

struct Path {
  const char* name;
  PagePolicy policy;
};

constexpr Path PATHS[] = {{"huge pages", PagePolicy::HugeWhereOffered},
                          {"plain mapping", PagePolicy::Ordinary}};

// Sizes around the threshold and the load's transport, odd ones included.
constexpr std::size_t SIZES[] = {HUGE_PAGE_BYTES - 1, HUGE_PAGE_BYTES, HUGE_PAGE_BYTES + 1,
                                 3 * HUGE_PAGE_BYTES + 4097, 0x2842000};

TEST(LargeHostBuffer, IsZeroPageAlignedFaultedInAndReleasedWhole) {
  for (const Path& path : PATHS) {
    for (std::size_t size : SIZES) {
      SCOPED_TRACE(testing::Message() << path.name << ", " << size << " bytes");
      const std::size_t before = mapped_bytes();
      std::optional<HostBuffer> buffer;
      {
        std::expected<HostBuffer, DriverError> made = HostBuffer::create(size, path.policy);
        ASSERT_TRUE(made) << made.error().debug();
        buffer.emplace(std::move(*made));
      }
      const std::uint8_t* data = buffer->data();
      // Exactly the buffer's pages are mapped: no alignment slack is kept.
      EXPECT_EQ(mapped_bytes() - before, whole_pages(size));
      EXPECT_EQ(buffer->size(), size);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % page_size(), 0u);
      EXPECT_EQ(all_resident(data, size), std::optional<bool>(true));
      EXPECT_TRUE(all_zero(buffer->bytes()));
      buffer->bytes_mut()[0] = 0xA5;
      buffer->bytes_mut()[size - 1] = 0x5A;
      EXPECT_EQ(buffer->bytes()[size - 1], 0x5A);

      buffer.reset();
      EXPECT_EQ(mapped_bytes(), before);
      errno = 0;
      EXPECT_EQ(all_resident(data, size), std::nullopt);
      EXPECT_EQ(errno, ENOMEM);
    }
  }
}

TEST(LargeHostBuffer, MovedBufferIsReleasedOnceByItsNewOwner) {
  const std::size_t before = mapped_bytes();
  {
    std::expected<HostBuffer, DriverError> first = HostBuffer::create(2 * HUGE_PAGE_BYTES);
    std::expected<HostBuffer, DriverError> second = HostBuffer::create(HUGE_PAGE_BYTES + 1);
    ASSERT_TRUE(first && second);
    const std::uint8_t* replaced = second->data();
    *second = std::move(*first);
    // The assigned-to buffer gave its own mapping back at once.
    EXPECT_EQ(all_resident(replaced, HUGE_PAGE_BYTES + 1), std::nullopt);
    EXPECT_EQ(first->data(), nullptr);
    EXPECT_EQ(second->size(), 2 * HUGE_PAGE_BYTES);
    EXPECT_EQ(mapped_bytes() - before, 2 * HUGE_PAGE_BYTES);
  }
  EXPECT_EQ(mapped_bytes(), before);
}

TEST(LargeHostBuffer, OrdinaryPolicyKeepsHugePageAdviceOffAndSmallBuffersNeverGetIt) {
  struct Case {
    PagePolicy policy;
    std::size_t size;
    bool advised;
  };
  const bool offered = kernel_offers_huge_pages();
  const Case cases[] = {
      {PagePolicy::HugeWhereOffered, 4 * HUGE_PAGE_BYTES, offered},
      {PagePolicy::Ordinary, 4 * HUGE_PAGE_BYTES, false},
      {PagePolicy::HugeWhereOffered, HUGE_PAGE_BYTES - 1, false},
      {PagePolicy::Ordinary, HUGE_PAGE_BYTES - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "policy " << static_cast<int>(c.policy) << ", " << c.size << " bytes");
    std::expected<HostBuffer, DriverError> buffer = HostBuffer::create(c.size, c.policy);
    ASSERT_TRUE(buffer);
    const std::string flags = mapping_flags(buffer->data());
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.find(" hg ") != std::string::npos, c.advised) << flags;
    // Advised memory starts on a huge-page boundary, where the kernel can use one.
    if (c.advised) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % HUGE_PAGE_BYTES, 0u);
    }
  }
}

// Whether this kernel pre-faults by advice (Linux 5.14).
bool kernel_prefaults() {
  void* probe =
      ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool offered = ::madvise(probe, page_size(), MADV_POPULATE_WRITE) == 0;
  ::munmap(probe, page_size());
  return offered;
}

// The kernel's advice with one request refused: `refused_advice` fails with
// `refused_errno`, everything else goes to the kernel.
int refused_advice = -1;
int refused_errno = 0;
int advise_refusing(void* address, std::size_t length, int advice) {
  if (advice == refused_advice) {
    errno = refused_errno;
    return -1;
  }
  return ::madvise(address, length, advice);
}

TEST(LargeHostBuffer, RefusedAdviceFallsBackByWhyItWasRefused) {
  struct Case {
    const char* name;
    int advice;
    int error;
    bool huge_page_aligned;  // kept the aligned mapping rather than mapping again
    const char* faulted_in;  // as the DEBUG event says
  };
  const char* prefault = kernel_prefaults() ? "advice" : "touch";
  const Case cases[] = {
      {"pre-fault unknown to an old kernel", MADV_POPULATE_WRITE, EINVAL, true, "touch"},
      {"no transparent huge pages", MADV_HUGEPAGE, EINVAL, true, prefault},
      {"pre-fault refused otherwise", MADV_POPULATE_WRITE, EPERM, false, "mapping"},
  };
  const std::size_t size = 3 * HUGE_PAGE_BYTES + 4097;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refused_advice = c.advice;
    refused_errno = c.error;
    tav_log::ScopedCapture log(tav_log::Level::Debug);
    const std::size_t before = mapped_bytes();
    std::expected<std::uint8_t*, int> data =
        map_host_memory(size, PagePolicy::HugeWhereOffered, &advise_refusing);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(mapped_bytes() - before, whole_pages(size));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*data) % HUGE_PAGE_BYTES == 0, c.huge_page_aligned);
    EXPECT_EQ(all_resident(*data, size), std::optional<bool>(true));
    EXPECT_TRUE(all_zero({*data, size}));
    const std::vector<tav_log::CapturedEvent> mapped = log.with_message("host buffer mapped");
    ASSERT_EQ(mapped.size(), 1u);
    ASSERT_NE(mapped[0].field("faulted_in"), nullptr);
    EXPECT_EQ(mapped[0].field("faulted_in")->text, c.faulted_in);
    ::munmap(*data, size);
    EXPECT_EQ(mapped_bytes(), before);
  }
}

TEST(LargeHostBuffer, PreFaultRefusedForShortMemoryIsAnErrorWithNothingMapped) {
  for (int error : {ENOMEM, EAGAIN}) {
    SCOPED_TRACE(error);
    refused_advice = MADV_POPULATE_WRITE;
    refused_errno = error;
    const std::size_t before = mapped_bytes();
    std::expected<std::uint8_t*, int> data =
        map_host_memory(4 * HUGE_PAGE_BYTES, PagePolicy::HugeWhereOffered, &advise_refusing);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), error);
    EXPECT_EQ(mapped_bytes(), before);
  }
}

}  // namespace
}  // namespace tav_driver
