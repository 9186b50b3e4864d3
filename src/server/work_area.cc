#include "server/work_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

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

/// Directories kept open at once while a tree is removed; deeper levels are closed and, when
/// the walk comes back to them, opened again through "..".
constexpr size_t REMOVAL_OPEN_LEVELS = 16;

// One directory on the way down from the root of a removal.
struct RemovalLevel {
  DIR* dir = nullptr;  // null while closed to stay within REMOVAL_OPEN_LEVELS
  std::string name;    // in its parent
  dev_t device = 0;
  ino_t inode = 0;
  bool changed = false;         // something was removed in this pass over its entries
  std::set<std::string> kept;  // entries that could not be removed: not tried again
};

// Depth-first removal below a directory without recursion: the stack holds one small record
// per level, and at most REMOVAL_OPEN_LEVELS directories are open, so a chain of any depth
// is removed within the stack and descriptors of a fixed budget. A level that was closed is
// opened again through ".." of its child and used only when it is still the directory it was.
class TreeRemoval {
 public:
  explicit TreeRemoval(int* error) : error_(error) {}
  ~TreeRemoval() {
    for (RemovalLevel& level : levels_)
      if (level.dir != nullptr) closedir(level.dir);
  }

  // Empties the directory `fd` (which it takes over). False when anything stayed.
  bool empty(int fd) {
    if (!push(fd, "")) return false;
    while (!levels_.empty()) {
      if (!step()) return false;
    }
    return ok_;
  }

 private:
  void fail(int error) {
    *error_ = error;
    ok_ = false;
  }

  bool push(int fd, const std::string& name) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      fail(errno);
      close_descriptor(fd);
      return false;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      fail(errno);
      close_descriptor(fd);
      return false;
    }
    if (levels_.size() - first_open_ >= REMOVAL_OPEN_LEVELS) {
      closedir(levels_[first_open_].dir);
      levels_[first_open_].dir = nullptr;
      ++first_open_;
    }
    RemovalLevel level;
    level.dir = dir;
    level.name = name;
    level.device = info.st_dev;
    level.inode = info.st_ino;
    levels_.push_back(std::move(level));
    return true;
  }

  // Handles the next entry of the deepest level, or leaves the level when it is done. False
  // when the walk cannot go on safely.
  bool step() {
    RemovalLevel& top = levels_.back();
    errno = 0;
    dirent* entry = readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        fail(errno);
      } else if (top.changed) {
        // Entries removed during a pass may hide others from it: look once more.
        top.changed = false;
        rewinddir(top.dir);
        return true;
      }
      return leave();
    }
    std::string name = entry->d_name;
    if (name == "." || name == ".." || top.kept.count(name) != 0) return true;
    int dir_fd = dirfd(top.dir);
    if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
      top.changed = true;
      return true;
    }
    if (errno != EISDIR && errno != EPERM) {
      fail(errno);
      top.kept.insert(name);
      return true;
    }
    // A directory a process left without write permission is opened for removal anyway.
    fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      fail(errno);
      top.kept.insert(name);
      return true;
    }
    return push(child, name);
  }

  // The deepest level is done: its parent removes it.
  bool leave() {
    RemovalLevel done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      closedir(done.dir);
      return true;
    }
    RemovalLevel& parent = levels_.back();
    if (parent.dir == nullptr && !reopen(&parent, dirfd(done.dir))) {
      closedir(done.dir);
      return false;
    }
    closedir(done.dir);
    if (unlinkat(dirfd(parent.dir), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail(errno);
      parent.kept.insert(done.name);
    }
    parent.changed = true;
    return true;
  }

  // Opens `level` again as ".." of `child_fd`, if that is still the same directory.
  bool reopen(RemovalLevel* level, int child_fd) {
    int fd = openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
      fail(errno);
      if (fd >= 0) close_descriptor(fd);
      return false;
    }
    if (info.st_dev != level->device || info.st_ino != level->inode) {
      // Moved while it was closed: where ".." leads now is not ours to remove.
      fail(ESTALE);
      close_descriptor(fd);
      return false;
    }
    level->dir = fdopendir(fd);
    if (level->dir == nullptr) {
      fail(errno);
      close_descriptor(fd);
      return false;
    }
    --first_open_;
    return true;
  }

  int* error_;
  bool ok_ = true;
  std::vector<RemovalLevel> levels_;
  size_t first_open_ = 0;  // levels below this index are closed
};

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
  bool ok = TreeRemoval(error).empty(fd);
  if (rmdir(path.c_str()) != 0) {
    *error = errno;
    ok = false;
  }
  return ok;
}

}  // namespace quorl
