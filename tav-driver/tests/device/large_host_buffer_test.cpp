// Large host buffers keep the HostBuffer contract (page-aligned, zero,
// faulted in, released whole) whether they come on huge pages or, with
// TAV_HUGE_PAGES=0 or a kernel that refuses them, from the plain mapping.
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

#include "tav_driver/host_buffer.hpp"

namespace tav_driver {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t whole_pages(std::size_t size) {
  return (size + page_size() - 1) / page_size() * page_size();
}

// Sets the huge-page variable for one scope (nullptr: unset) and puts the
// previous value back.
class HugePagesSetting {
 public:
  explicit HugePagesSetting(const char* value) {
    if (const char* old = std::getenv(HUGE_PAGES_VARIABLE)) previous_ = old;
    set(value);
  }
  ~HugePagesSetting() { set(previous_ ? previous_->c_str() : nullptr); }
  HugePagesSetting(const HugePagesSetting&) = delete;
  HugePagesSetting& operator=(const HugePagesSetting&) = delete;

 private:
  static void set(const char* value) {
    if (value == nullptr) {
      ::unsetenv(HUGE_PAGES_VARIABLE);
    } else {
      ::setenv(HUGE_PAGES_VARIABLE, value, 1);
    }
  }
  std::optional<std::string> previous_;
};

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
  const char* setting;  // TAV_HUGE_PAGES, nullptr: unset
};

constexpr Path PATHS[] = {{"huge pages (setting unset)", nullptr},
                          {"huge pages (setting 1)", "1"},
                          {"plain mapping (setting 0)", "0"}};

// Sizes around the threshold and the load's transport, odd ones included.
constexpr std::size_t SIZES[] = {HUGE_PAGE_BYTES - 1, HUGE_PAGE_BYTES, HUGE_PAGE_BYTES + 1,
                                 3 * HUGE_PAGE_BYTES + 4097, 0x2842000};

TEST(LargeHostBuffer, IsZeroPageAlignedFaultedInAndReleasedWhole) {
  for (const Path& path : PATHS) {
    for (std::size_t size : SIZES) {
      SCOPED_TRACE(testing::Message() << path.name << ", " << size << " bytes");
      const HugePagesSetting setting(path.setting);
      const std::size_t before = mapped_bytes();
      std::optional<HostBuffer> buffer;
      {
        std::expected<HostBuffer, DriverError> made = HostBuffer::create(size);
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

TEST(LargeHostBuffer, ZeroSettingKeepsHugePageAdviceOffAndSmallBuffersNeverGetIt) {
  struct Case {
    const char* setting;
    std::size_t size;
    bool advised;
  };
  const bool offered = kernel_offers_huge_pages();
  const Case cases[] = {
      {nullptr, 4 * HUGE_PAGE_BYTES, offered}, {"1", 4 * HUGE_PAGE_BYTES, offered},
      {"", 4 * HUGE_PAGE_BYTES, offered},      {"0", 4 * HUGE_PAGE_BYTES, false},
      {nullptr, HUGE_PAGE_BYTES - 1, false},   {"0", HUGE_PAGE_BYTES - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "setting " << (c.setting ? c.setting : "unset") << ", " << c.size << " bytes");
    const HugePagesSetting setting(c.setting);
    std::expected<HostBuffer, DriverError> buffer = HostBuffer::create(c.size);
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

}  // namespace
}  // namespace tav_driver
