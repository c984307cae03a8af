// Who holds a card: the host's lock table (/proc/locks) names the process
// holding an flock on the node's inode, /proc/<pid>/comm its command.
#include "holders.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fmt/format.h>
#include <string>

#include "tav_os/bounded_read.hpp"

namespace tav_driver {
namespace {

// A lock table lists every lock on the host; far more than any host holds.
constexpr std::uint64_t LOCK_TABLE_LIMIT = std::uint64_t{16} << 20;
// The bound on reading one process's command file.
constexpr std::uint64_t COMMAND_LIMIT = 4096;

// Splits on runs of spaces and tabs, so "1: FLOCK  ADVISORY" gives "1:", "FLOCK" and "ADVISORY"
// with no empty fields.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  // The whole text must parse in the given base; empty text or trailing characters give nullopt.
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "MAJ:MIN:INODE", the first two in hexadecimal.
std::optional<LockRecord> file_of(std::string_view text) {
  const auto first = text.find(':');
  // The second colon is sought after the first; when there is no first colon the search from npos
  // finds nothing and the check below fails.
  const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  // The device numbers are hexadecimal and the inode decimal: "fd:01:1234" gives major 253, minor
  // 1, inode 1234.
  const auto major_number = number<std::uint32_t>(text.substr(0, first), 16);
  const auto minor_number = number<std::uint32_t>(text.substr(first + 1, second - first - 1), 16);
  const auto inode = number<std::uint64_t>(text.substr(second + 1));
  if (!major_number || !minor_number || !inode) return std::nullopt;
  // The pid is left 0 here; parse_proc_locks sets it from its own field.
  return LockRecord{0, *major_number, *minor_number, *inode};
}

std::vector<LockRecord> host_locks() {
  auto text = tav_os::read_file("/proc/locks", LOCK_TABLE_LIMIT);
  // An unreadable or oversized lock table gives no records, so every card then shows no holder
  // rather than an error.
  if (!text) return {};
  return parse_proc_locks(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::optional<CardHolder> holder_of(const std::string& node, const std::vector<LockRecord>& locks) {
  struct stat status {};
  // The node file's own filesystem device (st_dev) and inode are compared, since the lock table
  // names a locked file by those and not by the device the node stands for.
  if (locks.empty() || ::stat(node.c_str(), &status) != 0) return std::nullopt;
  for (const LockRecord& lock : locks) {
    if (lock.major == major(status.st_dev) && lock.minor == minor(status.st_dev) &&
        lock.inode == status.st_ino) {
      if (lock.pid <= 0) return std::nullopt;  // a holder outside our view of processes
      // The first record on the node's inode decides the holder.
      return CardHolder{lock.pid, process_command(lock.pid)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string process_command(std::int64_t pid) {
  auto text = tav_os::read_file(fmt::format("/proc/{}/comm", pid), COMMAND_LIMIT);
  if (!text) return {};
  std::string command(text->begin(), text->end());
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

std::vector<LockRecord> parse_proc_locks(std::string_view text) {
  std::vector<LockRecord> locks;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole and ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    const auto w = words(line);
    // Field 1 is the lock type, field 4 the pid and field 5 the file; lines that are not FLOCK,
    // including those whose fields are shifted, are skipped.
    if (w.size() < 6 || w[1] != "FLOCK") continue;
    auto record = file_of(w[5]);
    const auto pid = number<std::int64_t>(w[4]);
    if (!record || !pid) continue;
    record->pid = *pid;
    locks.push_back(*record);
  }
  return locks;
}

std::optional<CardHolder> node_holder(const std::string& node) {
  return holder_of(node, host_locks());
}

CardHolder this_process() {
  const auto pid = static_cast<std::int64_t>(::getpid());
  return CardHolder{pid, process_command(pid)};
}

void fill_holders(std::vector<CardEntry>& cards) {
  if (cards.empty()) return;
  // The lock table is read once for all cards rather than once per node.
  const auto locks = host_locks();
  for (CardEntry& card : cards) card.holder = holder_of(card.node, locks);
}

}  // namespace tav_driver
