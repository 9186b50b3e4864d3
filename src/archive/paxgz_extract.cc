#include "archive/paxgz_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "runtime/descriptor.h"
#include "text/encoding.h"

namespace quorl {

namespace {


// A stored component as the bytes the system sees: UTF-16LE units become UTF-8.
std::string system_bytes(std::string_view stored, bool utf16) {
  return utf16 ? utf16le_to_utf8(stored, BadUtf16::PAIR_BLINDLY) : std::string(stored);
}

// Splits system bytes at '/' into `out`, dropping empty and "." parts. A ".." or a NUL byte is
// refused: nothing may climb out of the root or be cut short by the system. `*length` counts the
// bytes of the relative path so far: a path longer than the system's limit is refused before a
// hostile record of megabytes turns into millions of nested directories.
bool add_parts(std::string_view bytes, std::vector<std::string>* out, size_t* length, int* error) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('/', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view part = bytes.substr(start, end - start);
    if (part == "..") return (*error = EPERM), false;
    if (part.find('\0') != std::string_view::npos) return (*error = EINVAL), false;
    if (!part.empty() && part != ".") {
      *length += part.size() + 1;
      if (*length > PATH_MAX) return (*error = ENAMETOOLONG), false;
      out->emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

bool entry_parts(const PaxgzHeader& header, std::vector<std::string>* out, int* error) {
  // Every stored unit becomes at least one byte of the system's path, so a stored path over the
  // limit is refused before its parts are looked at: megabytes of "./" would otherwise be split
  // into millions of parts that all fold away.
  if (header.path_text.size() / (header.utf16 ? 2 : 1) > PATH_MAX) return (*error = ENAMETOOLONG), false;
  size_t length = 0;
  for (const PaxgzComponent& c : header.components) {
    if (!add_parts(system_bytes(header.component(c), header.utf16), out, &length, error)) return false;
  }
  return true;
}

// The destination text of an entry as stored, ".." and "." parts included: what a refusal names.
std::string stored_destination(const std::string& root, const PaxgzHeader& header) {
  std::string path = root;
  for (const PaxgzComponent& c : header.components) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(system_bytes(header.component(c), header.utf16));
  }
  return path;
}

std::string join(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& part : parts) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(part);
  }
  return path;
}

// Opens (making it when missing) one directory below `dir` without following a link.
int open_directory(int dir, const std::string& name, bool make, int* error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT || attempt == 1 || !make) break;
    if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) break;
  }
  // A symbolic link in the way is reported as ELOOP, whatever openat said first.
  *error = errno;
  struct stat info;
  if (*error == ENOTDIR && fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    *error = ELOOP;
  }
  return -1;
}

// Walks the parent components of `parts` from `root_fd`; the result is owned by the caller.
int open_parent(int root_fd, const std::vector<std::string>& parts, bool make, int* error) {
  int dir = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return (*error = errno), -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = open_directory(dir, parts[i], make, error);
    close_descriptor(dir);
    if (next < 0) return -1;
    dir = next;
  }
  return dir;
}

// The parent of `parts` from the cache, or opened and cached.
int parent_of(PaxgzExtractor* x, const std::vector<std::string>& parts, int* error) {
  std::string key;
  for (size_t i = 0; i + 1 < parts.size(); ++i) key.append(parts[i]).push_back('\0');
  if (x->parent_fd >= 0 && key == x->parent_key) return x->parent_fd;
  int fd = open_parent(x->root_fd, parts, true, error);
  if (fd < 0) return -1;
  close_descriptor(x->parent_fd);
  x->parent_fd = fd;
  x->parent_key = std::move(key);
  return fd;
}

bool remove_old(int dir, const char* name, int* error) {
  if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  *error = errno;
  return false;
}

// Makes a regular file under a temporary name in `dir`; it takes `name` once it is complete.
bool make_file(PaxgzExtractor* x, int dir, const char* name, uint32_t mode, int* fd, int* error) {
  // A directory in the way is refused now, as unlinking it would be, not after its content.
  struct stat info;
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    return (*error = EISDIR), false;
  }
  const int dir_copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dir_copy < 0) return (*error = errno), false;
  // The process ID keeps extractions of other processes apart; a name left by a process that
  // ended without cleaning up is passed over.
  const std::string base = std::string(TEMPORARY_PREFIX) + std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string temporary = base + std::to_string(x->temporary_count++);
    *fd = openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode & 0777);
    if (*fd >= 0) {
      x->temporary_dir_fd = dir_copy;
      x->temporary_name = std::move(temporary);
      x->final_name = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  *error = errno;
  close_descriptor(dir_copy);
  return false;
}

// Forgets the temporary file; with `remove`, it goes too.
void drop_temporary(PaxgzExtractor* x, bool remove) {
  if (x->temporary_dir_fd < 0) return;
  if (remove) (void)unlinkat(x->temporary_dir_fd, x->temporary_name.c_str(), 0);
  close_descriptor(x->temporary_dir_fd);
  x->temporary_dir_fd = -1;
  x->temporary_name.clear();
  x->final_name.clear();
}

// The complete file takes its name, over the previous file of that name in one step.
bool place_file(PaxgzExtractor* x, int* error) {
  if (x->temporary_dir_fd < 0) return true;
  if (renameat(x->temporary_dir_fd, x->temporary_name.c_str(), x->temporary_dir_fd,
               x->final_name.c_str()) == 0) {
    drop_temporary(x, false);
    return true;
  }
  *error = errno;
  drop_temporary(x, true);
  x->failed_path = std::move(x->pending_output);
  x->pending_output.clear();
  return false;
}

bool make_directory(int dir, const char* name, uint32_t mode, int* error) {
  // Owner access is kept so that the directory's own entries can be made inside it.
  if (mkdirat(dir, name, (mode & 01777) | 0700) == 0) return true;
  int saved = errno;
  struct stat info;
  if (saved == EEXIST && fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    return true;
  }
  *error = saved;
  return false;
}

bool make_hard_link(PaxgzExtractor* x, const PaxgzHeader& header, int dir, const char* name, int* error) {
  // As for the entry's own path: an over-long target is refused before it is split.
  if (header.link_name.size() > PATH_MAX) return (*error = ENAMETOOLONG), false;
  std::vector<std::string> target;
  size_t length = 0;
  if (!add_parts(header.link_name, &target, &length, error)) return false;
  if (target.empty()) return (*error = EPERM), false;
  int target_dir = open_parent(x->root_fd, target, false, error);
  if (target_dir < 0) return false;
  bool ok = remove_old(dir, name, error);
  // Without AT_SYMLINK_FOLLOW a link names the target entry itself, never what a link points to.
  if (ok && linkat(target_dir, target.back().c_str(), dir, name, 0) != 0) {
    *error = errno;
    ok = false;
  }
  close_descriptor(target_dir);
  return ok;
}

bool make_node(PaxgzExtractor* x, const PaxgzHeader& header, int dir, const char* name, int* fd,
               int* error) {
  switch (header.type) {
    case PaxgzType::FILE:
      if (!make_file(x, dir, name, header.mode, fd, error)) return false;
      if (header.size == 0) {
        close_descriptor(*fd);
        *fd = -1;
      }
      return true;
    case PaxgzType::DIRECTORY:
      return make_directory(dir, name, header.mode, error);
    case PaxgzType::SYMLINK:
      if (!remove_old(dir, name, error)) return false;
      if (symlinkat(header.link_name.c_str(), dir, name) == 0) return true;
      return (*error = errno), false;
    case PaxgzType::HARD_LINK:
      return make_hard_link(x, header, dir, name, error);
    case PaxgzType::FIFO:
      if (!remove_old(dir, name, error)) return false;
      if (mkfifoat(dir, name, header.mode & 0777) == 0) return true;
      return (*error = errno), false;
    case PaxgzType::DEVICE:
      break;
  }
  *error = EINVAL;
  return false;
}

// The previous entry is complete: its file takes its name and the output is reported.
bool report_pending(PaxgzExtractor* x, int* error) {
  if (!place_file(x, error)) return false;
  if (x->pending_output.empty()) return true;
  std::string path = std::move(x->pending_output);
  x->pending_output.clear();
  if (x->on_output != nullptr) x->on_output(x->owner, path);
  return true;
}

}  // namespace

bool extractor_open(PaxgzExtractor* extractor, const char* root, OutputExists on_output,
                    void* owner, int* error) {
  extractor->root_fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (extractor->root_fd < 0) return (*error = errno), false;
  extractor->root = root;
  extractor->on_output = on_output;
  extractor->owner = owner;
  return true;
}

bool extractor_create_entry(PaxgzExtractor* extractor, const PaxgzHeader& header, int* fd,
                            int* error) {
  *fd = -1;
  if (!report_pending(extractor, error)) return false;
  std::vector<std::string> parts;
  bool ok = entry_parts(header, &parts, error);
  if (ok && parts.empty()) {
    // The root itself ("./" in many archives) can only be a directory that already exists.
    if (header.type == PaxgzType::DIRECTORY) return true;
    *error = EINVAL;
    ok = false;
  }
  int dir = ok ? parent_of(extractor, parts, error) : -1;
  ok = ok && dir >= 0 && make_node(extractor, header, dir, parts.back().c_str(), fd, error);
  if (!ok) {
    extractor->failed_path = stored_destination(extractor->root, header);
    return false;
  }
  if (header.type == PaxgzType::DIRECTORY) return true;
  extractor->pending_output = join(extractor->root, parts);
  if (header.type == PaxgzType::FILE && header.size == 0) return report_pending(extractor, error);
  return true;
}

bool extractor_finish(PaxgzExtractor* extractor, int* error) {
  return report_pending(extractor, error);
}

void extractor_close(PaxgzExtractor* extractor) {
  drop_temporary(extractor, true);
  close_descriptor(extractor->parent_fd);
  extractor->parent_fd = -1;
  close_descriptor(extractor->root_fd);
  extractor->root_fd = -1;
}

}  // namespace quorl
