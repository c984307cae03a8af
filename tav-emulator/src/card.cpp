// The card's system-call side (descriptors and the window mapping), host
// register accesses, peripherals and the fault state.
#include "tav_emulator/card.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>
#include <utility>

#include "tav_emulator/host_model.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/timeline.hpp"
#include "tav_log/log.hpp"

namespace tav_emulator {
namespace {

// The window is read as 32-bit registers, so it holds WINDOW_SIZE / 4 of them.
constexpr std::size_t REGISTER_COUNT = WINDOW_SIZE / 4;

// Dividing by 4 drops the low two bits, so 0x302E reads the same register as 0x302C (index 0xC0B).
// The modulo keeps every index inside the array, so offsets exactly WINDOW_SIZE apart share one
// register.
std::size_t register_index(std::uint32_t offset) { return (offset / 4) % REGISTER_COUNT; }

// Follows the POSIX convention for the int-returning calls below: set errno, return -1.
[[nodiscard]] int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// The trace process carries the card's index only on a host of more than one card. The clock is
// the host's when one is given, otherwise a new one in the settings' mode. calloc starts every
// register at zero.
Card::Card(Settings settings, HostPlace place)
    : settings_(std::move(settings)),
      place_(std::move(place)),
      trace_process_(place_.cards > 1 ? fmt::format("TAV card {} (emulated)", place_.index)
                                      : std::string(timeline::PROCESS)),
      clock_(place_.clock ? place_.clock : std::make_shared<Clock>(settings_.clock)),
      trace_(settings_.trace_limit),
      rules_(settings_.check_rules),
      registers_(static_cast<std::uint32_t*>(std::calloc(REGISTER_COUNT, sizeof(std::uint32_t)))) {
  if (!registers_) throw std::bad_alloc();
  // The window handed to the host is an inaccessible reservation: every
  // access must come through load32/store32, so a stray direct access by
  // the host crashes instead of bypassing the card.
  void* reserved =
      ::mmap(nullptr, WINDOW_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A failed reservation still leaves a usable card object, but map() then refuses with ENOMEM.
  window_ = reserved == MAP_FAILED ? nullptr : reserved;
  // Stuck registers get their value here because set_reg drops every later store to them.
  for (const auto& stuck : settings_.stuck_registers) {
    registers_[register_index(stuck.offset)] = stuck.value;
  }
}

// The report is written before descriptors are closed and the reservation is unmapped, so it still
// sees the card's final state.
Card::~Card() {
  if (settings_.report_path) (void)write_report(*settings_.report_path);
  for (const auto& [fd, descriptor] : descriptors_) (void)::close(fd);
  if (window_ != nullptr) (void)::munmap(window_, WINDOW_SIZE);
}

// Occurrences are 1-based and counted on every call that reaches this point, refused or not. For
// example, with a refusal of open at occurrence 2, the first open counts 1 and passes, and the
// second counts 2 and fails. The first matching entry decides the errno.
int Card::injected_refusal(unsigned long request) {
  const std::uint64_t occurrence = ++occurrences_[request];
  for (const auto& refused : settings_.refused) {
    if (refused.request == request && refused.occurrence == occurrence) {
      injected_.push_back(fmt::format("refused call 0x{:x} (occurrence {}) with errno {}", request,
                                      occurrence, refused.error));
      return refused.error;
    }
  }
  return 0;
}

// Checks run in order: null path, wrong node, injected refusal, real open. An open of another path
// therefore never advances the CALL_OPEN count. Every outcome is traced with its fd and errno.
int Card::open(const char* path, int flags) {
  const std::lock_guard calls(calls_);
  auto entry = TraceEntry::make(TraceEntry::Kind::Open);
  int error = 0;
  int fd = -1;
  if (path == nullptr) {
    error = EFAULT;
  } else if (std::string_view(path) != settings_.node) {
    error = ENOENT;
  } else if (const int refused = injected_refusal(CALL_OPEN); refused != 0) {
    error = refused;
  } else {
    // A real descriptor (on /dev/null) so that its number never collides
    // with one the process opens itself.
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      Descriptor descriptor;
      // Only a read-write descriptor may later map the window.
      descriptor.writable = (flags & O_ACCMODE) == O_RDWR;
      descriptors_[fd] = descriptor;
    }
  }
  entry.fd = fd;
  entry.error = error;
  trace_.record(entry);
  return error != 0 ? fail(error) : fd;
}

// One descriptor holds the lock at a time. The holder may lock again, and any other descriptor
// gets EWOULDBLOCK. Locking is not traced.
int Card::lock(int fd) {
  const std::lock_guard calls(calls_);
  if (!descriptors_.contains(fd)) return fail(EBADF);
  const int holder = lock_holder_.load();
  if (holder != -1 && holder != fd) return fail(EWOULDBLOCK);
  lock_holder_.store(fd);
  return 0;
}

// Two digits, zero-padded: index 3 gives "emulated-03".
std::string Card::identity(std::size_t index) { return fmt::format("emulated-{:02}", index); }

tav_driver::CardEntry Card::entry() const {
  tav_driver::CardEntry card{identity(place_.index), settings_.node, true, std::nullopt};
  if (lock_holder_.load() != -1) card.holder = tav_driver::this_process();
  return card;
}

std::optional<std::vector<tav_driver::CardEntry>> Card::served_cards() {
  return std::vector<tav_driver::CardEntry>{entry()};
}

// Refusals are checked in order: unknown fd, read-only fd, wrong length, injected refusal, missing
// reservation. Every success returns the same window. Only the first outstanding mapping is
// reported to the rules.
void* Card::map(int fd, std::size_t length) {
  const std::lock_guard calls(calls_);
  auto entry = TraceEntry::make(TraceEntry::Kind::Map, fd, length);
  int error = 0;
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    error = EBADF;
  } else if (!it->second.writable) {
    error = EACCES;  // a shared writable mapping needs a read-write descriptor
  } else if (length != WINDOW_SIZE) {
    error = EINVAL;
  } else if (const int refused = injected_refusal(CALL_MAP); refused != 0) {
    error = refused;
  } else if (window_ == nullptr) {
    error = ENOMEM;
  } else {
    if (mappings_++ == 0) rules_.mapped();
  }
  entry.error = error;
  trace_.record(entry);
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return window_;
}

int Card::unmap(void* address, std::size_t length) {
  const std::lock_guard calls(calls_);
  auto entry = TraceEntry::make(TraceEntry::Kind::Unmap, -1, length);
  int error = 0;
  // The exact window and length must come back while a mapping is outstanding; anything else is
  // EINVAL and is traced like a success.
  if (address != window_ || window_ == nullptr || length != WINDOW_SIZE || mappings_ == 0) {
    error = EINVAL;
  } else {
    --mappings_;
  }
  entry.error = error;
  trace_.record(entry);
  return error != 0 ? fail(error) : 0;
}

int Card::close(int fd) {
  const std::lock_guard calls(calls_);
  auto entry = TraceEntry::make(TraceEntry::Kind::Close, fd);
  int error = 0;
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    error = EBADF;
  } else {
    // The kernel driver releases a handle's attachments when it is closed.
    rules_.closing(*this, fd);
    release_attachments_of(fd);
    if (lock_holder_.load() == fd) lock_holder_.store(-1);
    (void)::close(fd);
    descriptors_.erase(it);
  }
  entry.error = error;
  trace_.record(entry);
  return error != 0 ? fail(error) : 0;
}

// Erasing through the returned iterator keeps the walk valid. Each released attachment is counted.
void Card::release_attachments_of(int fd) {
  for (auto it = attachments_.begin(); it != attachments_.end();) {
    if (it->second.fd == fd) {
      ++released_at_close_;
      it = attachments_.erase(it);
    } else {
      ++it;
    }
  }
}

// The rules decide whether the address falls in a mapped window and which offset it names. nullopt
// means the access is refused.
std::optional<std::uint32_t> Card::decode_offset(const volatile std::uint32_t* address,
                                                 const char* access) {
  return rules_.register_access(*this, access, mappings_ != 0,
                                reinterpret_cast<std::uintptr_t>(address),
                                reinterpret_cast<std::uintptr_t>(window_));
}

std::uint32_t Card::load32(const volatile std::uint32_t* address) {
  const std::lock_guard calls(calls_);
  const auto offset = decode_offset(address, "load");
  // A refused load reads all ones and leaves no trace entry.
  if (!offset) return 0xFFFFFFFF;
  // A due mark is settled and peripherals update the register before it is read, so the host, the
  // trace and the rules all see the same value.
  settle_mark(*offset);
  for (auto& peripheral : peripherals_) peripheral->on_load(*this, *offset);
  const std::uint32_t value = registers_[register_index(*offset)];
  trace_.record_access(TraceEntry::Kind::Read, *offset, value);
  rules_.register_read(*this, *offset, value);
  return value;
}

void Card::store32(volatile std::uint32_t* address, std::uint32_t value) {
  const std::lock_guard calls(calls_);
  const auto offset = decode_offset(address, "store");
  if (!offset) return;
  trace_.record_access(TraceEntry::Kind::Write, *offset, value);
  // A due answer is given before the rules judge this write, and the register is set before the
  // peripherals run, as Peripheral::on_store promises.
  give_due_answer(*offset);
  rules_.register_write(*this, *offset, value);
  set_reg(*offset, value);
  if (*offset == HSP_SYNC_A || *offset == HSP_SYNC_B) host_wrote_mark(*offset, value);
  for (auto& peripheral : peripherals_) peripheral->on_store(*this, *offset, value);
}

std::chrono::nanoseconds Card::now() { return clock_->now(); }

void Card::sleep(std::chrono::nanoseconds duration) { clock_->sleep(duration); }

void Card::add_peripheral(std::unique_ptr<Peripheral> peripheral) {
  if (!peripheral) return;
  peripherals_.push_back(std::move(peripheral));
  // Only the first LoaderModel and the first HostExchangeModel are kept for the load and layout
  // queries. on_added runs after the card already holds the peripheral.
  if (loader_ == nullptr) loader_ = dynamic_cast<const LoaderModel*>(peripherals_.back().get());
  if (host_ == nullptr) host_ = dynamic_cast<const HostExchangeModel*>(peripherals_.back().get());
  peripherals_.back()->on_added(*this);
}

const StuckRegister* Card::stuck_register(std::uint32_t offset) const {
  for (const auto& stuck : settings_.stuck_registers) {
    // Matching is by register index, so any offset that aliases a stuck register counts as stuck.
    if (register_index(stuck.offset) == register_index(offset)) return &stuck;
  }
  return nullptr;
}

std::uint32_t Card::reg(std::uint32_t offset) const { return registers_[register_index(offset)]; }

void Card::set_reg(std::uint32_t offset, std::uint32_t value) {
  if (stuck_register(offset) != nullptr) return;
  registers_[register_index(offset)] = value;
}

std::array<std::uint32_t, EXCHANGE_CONTROLS> Card::exchange_controls() const {
  std::array<std::uint32_t, EXCHANGE_CONTROLS> values{};
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) values[i] = reg(exchange_control_offset(i));
  return values;
}

// Reasons accumulate; fault_reason() reports the first one.
void Card::fault(std::string reason) {
  TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "emulated card fault",
                tav_log::text("reason", reason));
  timeline::card_fault(trace_process_, reason, clock_->now());
  fault_reasons_.push_back(std::move(reason));
  // A faulted card answers no more marks, including those already due.
  pending_ = {};
}

const std::string& Card::fault_reason() const {
  // A static empty string lets a reference be returned when there is no fault.
  static const std::string none;
  return fault_reasons_.empty() ? none : fault_reasons_.front();
}

CheckedCard::LoadPhase Card::load_phase() const {
  return loader_ != nullptr ? loader_->phase() : LoadPhase::Idle;
}

std::size_t Card::batches_received() const {
  return loader_ != nullptr ? loader_->batches_received() : 0;
}

bool Card::all_tiles_received() const {
  // With no loader this is false. With a loader but no initialised tiles it is true at once, since
  // any count is at least zero.
  return loader_ != nullptr && loader_->tiles_received().size() >= loader_->initialized_tiles();
}

bool Card::knows_host_layout() const { return host_ != nullptr && host_->layout().has_value(); }

// nullopt when nothing is attached at `slot`.
std::optional<std::uint64_t> Card::attached_size(std::uint32_t slot) const {
  const Attachment* found = attachment(slot);
  if (found == nullptr) return std::nullopt;
  return found->size;
}

}  // namespace tav_emulator
