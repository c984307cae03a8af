// The output-path policy: following the named path as the kernel would, to
// decide whether it is replaced whole or written into.
#include "tav_os/output_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace tav_os {
namespace {

// The kernel gives up on a chain of links after 40.
constexpr int MAX_LINKS = 40;

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::unexpected<FileWriteError> refused(const std::string& path, int code,
                                        std::string reason = {}) {
  return std::unexpected(FileWriteError{path, code, std::move(reason)});
}

// A link in a sticky world-writable directory (/tmp) that belongs neither to
// us nor to the directory's owner may have been planted to redirect our
// write; the kernel refuses to follow such links, and so do we.
bool planted_link(const std::string& link, const struct stat& link_stat) {
  struct stat dir {};
  if (::stat(directory_of(link).c_str(), &dir) != 0) return false;
  const bool sticky_world_writable = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return sticky_world_writable && link_stat.st_uid != ::geteuid() && link_stat.st_uid != dir.st_uid;
}

bool under_proc(std::string_view path) { return path.starts_with("/proc/"); }

}  // namespace

std::expected<OutputTarget, FileWriteError> resolve_output_path(const std::string& path) {
  if (path.empty()) return refused(path, ENOENT);
  // Walk the chain of links at the last component, as open(2) would.
  std::string current = path;
  bool through_proc = under_proc(current);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return refused(path, errno);
      // A new name: its directory must be there already.
      const std::string dir = directory_of(current);
      struct stat dir_stat {};
      if (::stat(dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) {
        return refused(path, ENOENT, fmt::format("no such directory: {}", dir));
      }
      OutputTarget fresh;
      fresh.file = current;
      return fresh;
    }
    if (S_ISLNK(st.st_mode)) {
      if (planted_link(current, st)) {
        return refused(path, EACCES,
                       fmt::format("refusing to follow {}: a link in a sticky world-writable "
                                   "directory that belongs to another user",
                                   current));
      }
      if (hops == MAX_LINKS) return refused(path, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
      if (n < 0) return refused(path, errno);
      const std::string_view link(target, static_cast<std::size_t>(n));
      // A descriptor's entry under /proc names an open file, not a path:
      // only the kernel can follow it.
      if (through_proc && !link.starts_with('/')) break;
      current = link.starts_with('/') ? std::string(link)
                                      : directory_of(current) + "/" + std::string(link);
      through_proc = through_proc || under_proc(current);
      continue;
    }
    if (S_ISDIR(st.st_mode)) return refused(path, EISDIR);
    if (S_ISREG(st.st_mode) && !through_proc) {
      OutputTarget old;
      old.file = current;
      old.old_mode = st.st_mode & 07777;
      old.old_owner = st.st_uid;
      old.old_group = st.st_gid;
      return old;
    }
    break;
  }
  // A node, or a descriptor of ours: the kernel opens it for us.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused(path, errno);
  if (S_ISDIR(st.st_mode)) return refused(path, EISDIR);
  OutputTarget node;
  node.kind = OutputTarget::Kind::direct;
  node.file = path;
  node.is_fifo = S_ISFIFO(st.st_mode);
  node.append = S_ISREG(st.st_mode);
  return node;
}

std::expected<void, FileWriteError> check_output_path(const std::string& path) {
  auto target = resolve_output_path(path);
  if (!target) return std::unexpected(std::move(target.error()));
  return {};
}

}  // namespace tav_os
