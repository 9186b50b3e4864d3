/*
 * Collects files from disk for the writer: each added path is examined with lstat (symlinks are
 * not followed), split at its last slash into prefix and name, optionally re-encoded as UTF-16LE,
 * and appended to `files`, with a directory's contents following it depth-first in sorted order.
 * tree_source_next then serves those files to the writer one per call. It fills the single reused
 * `current` entry from the stored stat data and opens regular files that have data. Entries point
 * into the stored TreeFile strings, so all adding should be done before writing starts.
 */
#include "archive/paxgz_tree_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text/encoding.h"

namespace quorl {

namespace {

// "." and ".." are skipped, and names are sorted so the archive order does not depend on the order
// readdir returns.
bool list_directory(const std::string& path, std::vector<std::string>* names, int* error) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return (*error = errno), false;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

// readlink does not add a terminating NUL, so exactly `length` bytes are copied into the target.
bool read_link(const std::string& path, std::string* target, int* error) {
  std::string buffer(4096, '\0');
  ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return (*error = errno), false;
  target->assign(buffer.data(), size_t(length));
  return true;
}

}  // namespace

// Example: relative "a/b/c.txt" gives prefix "a/b" and name "c.txt", and "top" gives an empty
// prefix. A directory is pushed before its children are listed, so it precedes its contents. The
// first error stops the walk, and files added before it stay in the list.
bool tree_source_add(TreeSource* source, const std::string& base, const std::string& relative, int* error) {
  TreeFile file;
  file.disk_path = base.empty() ? relative : base + "/" + relative;
  if (lstat(file.disk_path.c_str(), &file.info) != 0) return (*error = errno), false;
  size_t slash = relative.rfind('/');
  std::string prefix = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  file.prefix = source->utf16 ? utf8_to_utf16le(prefix, BadUtf8::BYTE_ALONE) : prefix;
  file.name = source->utf16 ? utf8_to_utf16le(name, BadUtf8::BYTE_ALONE) : name;
  if (S_ISLNK(file.info.st_mode) && !read_link(file.disk_path, &file.link, error)) return false;
  bool directory = S_ISDIR(file.info.st_mode);
  source->files.push_back(std::move(file));
  if (!directory) return true;
  std::vector<std::string> names;
  if (!list_directory(base.empty() ? relative : base + "/" + relative, &names, error)) return false;
  for (const std::string& child : names) {
    if (!tree_source_add(source, base, relative + "/" + child, error)) return false;
  }
  return true;
}

// `current` is reset on each call, so fields from the previous entry never leak into the next one.
// Only regular files with nonzero size get a descriptor; O_NOFOLLOW makes the open fail rather
// than follow a symlink at that path.
bool tree_source_next(PaxgzWriterCore* writer, int* fd, const PaxgzEntry** entry, int* error) {
  auto* source = static_cast<TreeSource*>(writer->owner);
  *entry = nullptr;
  if (source->next == source->files.size()) return true;
  const TreeFile& file = source->files[source->next++];
  const struct stat& info = file.info;
  PaxgzEntry& e = source->current;
  e = PaxgzEntry{};
  // A failure to set the owner names is reported as ENOMEM.
  if (!paxgz_entry_set_owner_names(&e, info, &source->account_names)) {
    return (*error = ENOMEM), false;
  }
  e.name = file.name.data();
  e.name_length = uint32_t(file.name.size());
  e.prefix = file.prefix.data();
  e.prefix_length = uint32_t(file.prefix.size());
  e.link = file.link.data();
  e.link_length = uint32_t(file.link.size());
  if (!paxgz_entry_set_status(&e, info, error)) return false;
  *fd = -1;
  if (e.is_file && e.size > 0) {
    *fd = open(file.disk_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (*fd < 0) return (*error = errno), false;
  }
  *entry = &e;
  return true;
}

}  // namespace quorl
