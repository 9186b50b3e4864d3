/*
 * Guards the work directory with a non-blocking exclusive flock, and removes leftover job areas,
 * recognised by name alone, through remove_tree.
 */
#include "server/work_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "runtime/descriptor.h"
#include "server/work_area.h"

namespace quorl {

int lock_work_dir(const std::string& path, int* error) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (*error = errno), -1;
  // LOCK_NB makes a held lock fail at once instead of waiting; the lock lasts as long as this
  // descriptor's open file description.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno;
    close_descriptor(fd);
    return -1;
  }
  return fd;
}

namespace {

bool is_decimal(const std::string& text, size_t start, size_t end) {
  if (start >= end) return false;
  for (size_t i = start; i < end; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool is_job_area_name(const std::string& name) {
  // "job-", the connection, "-", the job ID, "-" and mkdtemp's six characters.
  if (name.rfind("job-", 0) != 0 || name.size() < 4 + 1 + 1 + 1 + 7) return false;
  // suffix indexes the '-' before the six mkdtemp characters; middle is the first '-' after
  // "job-". For "job-12-3-abcdef", suffix is 8 and middle 6, leaving "12" and "3" to be decimal.
  size_t suffix = name.size() - 7;
  if (name[suffix] != '-') return false;
  size_t middle = name.find('-', 4);
  return middle < suffix && is_decimal(name, 4, middle) && is_decimal(name, middle + 1, suffix);
}

size_t remove_stale_areas(const std::string& path, std::vector<std::string>* failures) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    failures->push_back(path + ": " + std::strerror(errno));
    return 0;
  }
  std::vector<std::string> names;
  // Names are gathered and the directory closed before any removal, so removals do not change the
  // directory while it is read.
  while (dirent* entry = readdir(dir)) {
    if (is_job_area_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  size_t removed = 0;
  for (const std::string& name : names) {
    int error = 0;
    if (remove_tree(path + "/" + name, &error)) {
      ++removed;
    } else {
      failures->push_back(path + "/" + name + ": " + std::strerror(error));
    }
  }
  return removed;
}

}  // namespace quorl
