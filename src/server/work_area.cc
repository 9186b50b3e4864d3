#include "server/work_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/descriptor.h"

namespace quorl {

bool split_client_path(std::string_view path, PathSeparators separators,
                       std::vector<std::string>* parts, int* error) {
  parts->clear();
  const bool backslash = separators == PathSeparators::SLASH_AND_BACKSLASH;
  auto is_separator = [&](char c) { return c == '/' || (backslash && c == '\\'); };
  if (!path.empty() && is_separator(path[0])) return (*error = EPERM), false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part.find('\0') != std::string_view::npos) return (*error = EINVAL), false;
    if (part == "..") return (*error = EPERM), false;
    if (!part.empty() && part != ".") parts->emplace_back(part);
    start = end + 1;
  }
  return true;
}

namespace {

int open_directory_at(int dir, const char* name, int* error) {
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  *error = errno;
  struct stat info;
  if (*error == ENOTDIR && fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    *error = ELOOP;
  }
  return -1;
}

int open_components(int root_fd, const std::vector<std::string>& parts, size_t count, bool make,
                    int* error) {
  int dir = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return (*error = errno), -1;
  for (size_t i = 0; i < count; ++i) {
    // A directory that exists already (or a link in its place) is left as it is: the open
    // below refuses a link.
    if (make && mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      *error = errno;
      close_descriptor(dir);
      return -1;
    }
    int next = open_directory_at(dir, parts[i].c_str(), error);
    close_descriptor(dir);
    if (next < 0) return -1;
    dir = next;
  }
  return dir;
}

// Empties the directory `fd` (which it closes), depth first.
bool empty_directory(int fd, int* error) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    *error = errno;
    close_descriptor(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  int dir_fd = dirfd(dir);
  for (const std::string& name : names) {
    if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      *error = errno;
      ok = false;
      continue;
    }
    // A directory a process left without write permission is opened for removal anyway.
    fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      *error = errno;
      ok = false;
      continue;
    }
    if (!empty_directory(child, error)) ok = false;
    if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      *error = errno;
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

int open_below(int root_fd, const std::vector<std::string>& parts, int* error) {
  return open_components(root_fd, parts, parts.size(), false, error);
}

int make_below(int root_fd, const std::vector<std::string>& parts, int* error) {
  return open_components(root_fd, parts, parts.size(), true, error);
}

int open_parent_below(int root_fd, const std::vector<std::string>& parts, int* error) {
  return open_components(root_fd, parts, parts.empty() ? 0 : parts.size() - 1, false, error);
}

bool remove_tree(const std::string& path, int* error) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    return (*error = errno), false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (unlink(path.c_str()) == 0) return true;
    return (*error = errno), false;
  }
  chmod(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return (*error = errno), false;
  bool ok = empty_directory(fd, error);
  if (rmdir(path.c_str()) != 0) {
    *error = errno;
    ok = false;
  }
  return ok;
}

}  // namespace quorl
