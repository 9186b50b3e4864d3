#include "panic/panic_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "panic/report_line.h"
#include "runtime/descriptor.h"

namespace quorl {

namespace {

constexpr char DAMAGE_LINE[] = "Memory corruption truncated mapping\tmessage\t\n";
constexpr size_t MAP_BLOCK = 4096;

void end_triple(PanicMapReader* reader, std::string* lines, std::vector<std::string>* files) {
  std::string* fields = reader->fields;
  if (!reader->named_message_file && fields[2].empty()) {
    reader->named_message_file = true;
    if (reader->message_file != nullptr) fields[2] = reader->message_file;
  }
  if (fields[0].empty() && fields[2].empty()) {
    lines->append(DAMAGE_LINE);
  } else {
    lines->append(fields[0])
        .append(1, '\t')
        .append(fields[1])
        .append(1, '\t')
        .append(fields[2])
        .append(1, '\n');
  }
  // Every triple is listed, also one without a path: the report says that it cannot add it.
  files->push_back(fields[2]);
  for (unsigned i = 0; i < 3; ++i) fields[i].clear();
  reader->field_count = 0;
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t length = text.size();
  while (length > 0) {
    ssize_t written = write(fd, p, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    p += written;
    length -= size_t(written);
  }
  return true;
}

}  // namespace

void panic_map_feed(PanicMapReader* reader, std::span<const char> bytes, std::string* lines,
                    std::vector<std::string>* files) {
  while (!bytes.empty()) {
    const void* zero = std::memchr(bytes.data(), '\0', bytes.size());
    size_t length =
        zero == nullptr ? bytes.size() : size_t(static_cast<const char*>(zero) - bytes.data());
    reader->fields[reader->field_count].append(bytes.data(), length);
    if (zero == nullptr) return;
    bytes = bytes.subspan(length + 1);
    if (++reader->field_count == 3) end_triple(reader, lines, files);
  }
}

void make_panic_message(const char* map_path, const char* message_path,
                        std::vector<std::string>* files) {
  // The map and the message file sit in the build's directory, where a build machine may have
  // put files: never write or read through a link planted there.
  int map = open(map_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (map < 0) {
    uint32_t error = uint32_t(errno);
    write_error_line("Cannot open the panic file mapping, error {0}\n", {uint32_arg(error)});
    return;
  }
  PanicMapReader reader;
  int message = open(message_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (message < 0) {
    uint32_t error = uint32_t(errno);
    write_error_line("Cannot create the panic message file, error {0}\n", {uint32_arg(error)});
  } else {
    reader.message_file = message_path;
  }
  // The logs are what matters: without a message file the map is still read for them.
  bool writing = message >= 0;
  char block[MAP_BLOCK];
  try {
    std::string lines;
    for (;;) {
      ssize_t count = read(map, block, sizeof block);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        uint32_t error = uint32_t(errno);
        write_error_line("Cannot read the panic file mapping, error {0}\n", {uint32_arg(error)});
        break;
      }
      if (count == 0) break;
      lines.clear();
      panic_map_feed(&reader, std::span<const char>(block, size_t(count)), &lines, files);
      if (writing && !write_all(message, lines)) {
        uint32_t error = uint32_t(errno);
        write_error_line("Cannot write to the panic message file, error {0}\n",
                         {uint32_arg(error)});
        writing = false;
      }
    }
  } catch (const std::bad_alloc&) {
    write_error_line("Cannot allocate a panic file mapping\n");
  }
  close_descriptor(message);
  close_descriptor(map);
  unlink(map_path);
  // A map without its first line gave the message file no line of its own; nothing would
  // pack or delete it.
  if (message >= 0 && !reader.named_message_file) unlink(message_path);
}

}  // namespace quorl
