// The emulated host: building its cards and handing each platform call to
// the card it concerns.
#include "tav_emulator/emulated_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "report_file.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/registers.hpp"

namespace tav_emulator {
namespace {

// Sets errno and returns -1, the platform calls' failure convention.
[[nodiscard]] int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// The shared clock takes its mode from the first card's settings, and is virtual when there are no
// cards. Every card gets this same clock through HostPlace, along with its index and the card
// count.
EmulatedHost::EmulatedHost(HostSettings settings)
    : settings_(std::move(settings)),
      clock_(std::make_shared<Clock>(settings_.cards.empty() ? ClockMode::Virtual
                                                             : settings_.cards.front().clock)) {
  const std::size_t count = settings_.cards.size();
  for (std::size_t i = 0; i < count; ++i) {
    cards_.push_back(make_card(settings_.cards[i], HostPlace{i, count, clock_}));
    // Only cards that expose a register window are listed in windows_, paired with the window's
    // start address.
    if (void* window = cards_.back()->window(); window != nullptr) {
      windows_.emplace_back(reinterpret_cast<std::uintptr_t>(window), cards_.back().get());
    }
  }
  // Sorting by start address lets card_at find the owning window with a binary search.
  std::ranges::sort(windows_);
}

// The report is written on destruction only when a path is configured, and a failed write is
// ignored.
EmulatedHost::~EmulatedHost() {
  if (settings_.report_path) (void)write_report(*settings_.report_path);
}

int EmulatedHost::open(const char* path, int flags) {
  if (path == nullptr) return fail(EFAULT);
  // The path must equal a card's node name exactly; otherwise open fails with ENOENT.
  const auto found = std::ranges::find(cards_, std::string_view(path), [](const auto& card) {
    return std::string_view(card->settings().node);
  });
  if (found == cards_.end()) return fail(ENOENT);
  Card& card = **found;
  const int fd = card.open(path, flags);
  if (fd < 0) return fd;
  // If the table cannot hold this fd (it is past MAX_DESCRIPTORS), the card's descriptor is closed
  // again and EMFILE is returned.
  if (!descriptors_.set(fd, &card)) {
    (void)card.close(fd);
    return fail(EMFILE);
  }
  return fd;
}

int EmulatedHost::lock(int fd) {
  Card* card = descriptors_.find(fd);
  return card == nullptr ? fail(EBADF) : card->lock(fd);
}

void* EmulatedHost::map(int fd, std::size_t length) {
  Card* card = descriptors_.find(fd);
  if (card == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  return card->map(fd, length);
}

// Picks the window with the highest start at or below the address. For example, with windows at
// 0x1000 and 0x9000, address 0x9010 goes to the second card. Addresses below every window fall to
// the first card, so callers that need an exact owner must check the range themselves.
Card& EmulatedHost::card_at(std::uintptr_t address) const {
  const auto above =
      std::ranges::upper_bound(windows_, address, {}, &std::pair<std::uintptr_t, Card*>::first);
  if (above == windows_.begin()) return *cards_.front();
  return *std::prev(above)->second;
}

int EmulatedHost::unmap(void* address, std::size_t length) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  Card& card = card_at(at);
  // The unsigned subtraction wraps for an address below the window, so this one comparison rejects
  // addresses on either side of it.
  if (at - reinterpret_cast<std::uintptr_t>(card.window()) >= WINDOW_SIZE) return fail(EINVAL);
  return card.unmap(address, length);
}

int EmulatedHost::close(int fd) {
  Card* card = descriptors_.find(fd);
  if (card == nullptr) return fail(EBADF);
  // The table entry is cleared before the card closes, so further calls on this fd fail with
  // EBADF.
  descriptors_.clear(fd);
  return card->close(fd);
}

int EmulatedHost::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  Card* card = descriptors_.find(fd);
  return card == nullptr ? fail(EBADF) : card->ioctl(fd, request, argument);
}

// Register loads and stores are routed by address alone, with no descriptor involved.
std::uint32_t EmulatedHost::load32(const volatile std::uint32_t* address) {
  return card_at(reinterpret_cast<std::uintptr_t>(address)).load32(address);
}

void EmulatedHost::store32(volatile std::uint32_t* address, std::uint32_t value) {
  card_at(reinterpret_cast<std::uintptr_t>(address)).store32(address, value);
}

std::chrono::nanoseconds EmulatedHost::now() { return clock_->now(); }

void EmulatedHost::sleep(std::chrono::nanoseconds duration) { clock_->sleep(duration); }

// Always returns a value, with one entry per card in card order.
std::optional<std::vector<tav_driver::CardEntry>> EmulatedHost::served_cards() {
  std::vector<tav_driver::CardEntry> entries;
  entries.reserve(cards_.size());
  for (const auto& card : cards_) entries.push_back(card->entry());
  return entries;
}

// Each card's entry starts with its index and identity, followed by the card's own report keys,
// which are moved in. A card key named "index" or "identity" replaces the one set here.
nlohmann::ordered_json EmulatedHost::report() const {
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (const auto& card : cards_) {
    nlohmann::ordered_json entry;
    entry["index"] = card->index();
    entry["identity"] = Card::identity(card->index());
    nlohmann::ordered_json own = card->report();
    for (auto& [key, value] : own.items()) entry[key] = std::move(value);
    cards.push_back(std::move(entry));
  }
  nlohmann::ordered_json r;
  r["cards"] = std::move(cards);
  return r;
}

bool EmulatedHost::write_report(const std::string& path) const {
  return write_report_file(path, [this] { return report(); });
}

}  // namespace tav_emulator
