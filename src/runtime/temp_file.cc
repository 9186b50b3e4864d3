/*
 * Keeps a registry of temporary files in a chain of pages: a static first page, then pages in
 * 4096-byte anonymous mappings, each holding up to seven records. temp_file_create takes the next
 * free record, builds its path from a template in the chosen directory and opens it. The reopen,
 * close and remove calls then change the record's stream and its two flag bits. A record is never
 * handed out twice: used only grows until temp_files_reset. The listing and unlink-all walks check
 * the page links, counts and flag values first, so that a registry damaged at a crash stops them.
 */
#include "runtime/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/descriptor.h"
#include "text/message.h"

namespace quorl {

// One registry page: previous and next link the chain, and used counts the records handed out from
// the front of records.
struct TempFilePage {
  TempFilePage* previous;
  TempFilePage* next;
  uint32_t used;
  TempFile records[TEMP_FILES_PER_PAGE];
};
// A page must fit the single 4096-byte mapping that new_record makes for it.
static_assert(sizeof(TempFilePage) <= 4096);

namespace {

// The room in TempFile::path, terminator included.
constexpr uint32_t PATH_ROOM = 256;
// Appended to the directory; mkostemp needs the name to end in six X, and sizeof counts the
// terminator too.
constexpr char TEMPLATE[] = "/QNLOG.XXXXXX";

// Static, so the first seven records need no allocation; last_page is the tail page that
// new_record fills.
TempFilePage static_page;
TempFilePage* last_page = &static_page;

const char* temp_directory() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) return value;
  }
  return "/tmp";
}

// Copies at most room - 1 bytes, cut at a character boundary, and always ends dest with a
// terminator.
void copy_cut(char* dest, const char* text, uint32_t room) {
  uint32_t length = utf8_cut_length(text, room - 1);
  std::memcpy(dest, text, length);
  dest[length] = '\0';
}

TempFile* new_record() {
  // A full tail gets a new page; an anonymous mapping comes back zero-filled, so its used is 0 and
  // its next is null without being set.
  if (last_page->used == TEMP_FILES_PER_PAGE) {
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* page = static_cast<TempFilePage*>(memory);
    page->previous = last_page;
    last_page->next = page;
    last_page = page;
  }
  return &last_page->records[last_page->used++];
}

// Clears the open bit before fopen, so a failed reopen leaves the record marked closed, with error
// taken from errno.
bool reopen(TempFile* file, const char* mode, int* error) {
  if ((file->flags & TEMP_FILE_OPEN) != 0) std::fclose(file->stream);
  file->flags &= ~TEMP_FILE_OPEN;
  file->stream = std::fopen(file->path, mode);
  if (file->stream == nullptr) {
    *error = errno;
    return false;
  }
  file->flags |= TEMP_FILE_OPEN;
  return true;
}

// The list is written on the way out after a failure: a write error only cuts it short.
bool write_bytes(int fd, const void* data, size_t length) {
  int ignored = 0;
  return write_all(fd, data, length, &ignored);
}

// Writes one record's three fields with one call. Each field is bounded by its room, so that a
// damaged record without its terminator cannot take the walk outside it.
bool write_record(int fd, const TempFile& record) {
  // Room for all three fields at full size; each adds at most its own size, terminator included,
  // so used never passes the buffer.
  char buffer[sizeof record.description + sizeof record.kind + sizeof record.path];
  size_t used = 0;
  for (auto [text, room] :
       {std::pair{record.description, sizeof record.description},
        std::pair{record.kind, sizeof record.kind}, std::pair{record.path, sizeof record.path}}) {
    // room - 1 keeps a place for the 0 byte written next, even when the field has no terminator.
    size_t length = strnlen(text, room - 1);
    std::memcpy(buffer + used, text, length);
    used += length;
    buffer[used++] = '\0';
  }
  return write_bytes(fd, buffer, used);
}

// Its first 0 byte ends the reason text; written again after the records where damage stopped the
// walk.
constexpr char MARKER[10] = {'\0', 'm', 'e', 's', 's', 'a', 'g', 'e', '\0', '\0'};

}  // namespace

uint32_t utf8_cut_length(const char* text, uint32_t max_bytes) {
  // Reading one byte past max_bytes tells whether the text is longer; for 254 'a' plus two 2-byte
  // characters and max 255, text[255] is a continuation byte, so the cut falls at 254.
  uint32_t length = static_cast<uint32_t>(strnlen(text, max_bytes + 1));
  if (length <= max_bytes) return length;
  length = max_bytes;
  // Step back over continuation bytes so that the cut falls before a lead byte.
  while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

void temp_files_reset() {
  std::memset(&static_page, 0, sizeof static_page);
  last_page = &static_page;
}

TempFile* temp_file_create(const char* description, const char* kind) {
  const char* directory = temp_directory();
  size_t directory_length = std::strlen(directory);
  // sizeof TEMPLATE counts 13 characters plus the terminator, so a 242-byte directory gives a
  // 255-byte path, the most path can hold.
  if (directory_length + sizeof TEMPLATE > PATH_ROOM) {
    post("Temporary path too long");
    return nullptr;
  }
  TempFile* file = new_record();
  if (file == nullptr) {
    post("Insufficient memory for the direct client");
    return nullptr;
  }
  // Zeroed first, so that if creation fails below, flags stay 0 and every walk skips the record.
  std::memset(file, 0, sizeof *file);
  std::memcpy(file->path, directory, directory_length);
  std::memcpy(file->path + directory_length, TEMPLATE, sizeof TEMPLATE);
  copy_cut(file->description, description, sizeof file->description);
  copy_cut(file->kind, kind, sizeof file->kind);
  // mkostemp replaces the six X in place; on failure the record stays taken, with flags 0.
  int fd = mkostemp(file->path, O_CLOEXEC);
  if (fd < 0) {
    int32_t error = errno;
    post("Cannot create temporary file, error {0}", {int32_arg(error)});
    return nullptr;
  }
  // If fdopen fails, the descriptor is closed and the new file unlinked, so nothing is left on
  // disk.
  file->stream = fdopen(fd, "w+b");
  if (file->stream == nullptr) {
    int32_t error = errno;
    close(fd);
    unlink(file->path);
    post("Cannot create temporary file, error {0}", {int32_arg(error)});
    return nullptr;
  }
  file->flags = TEMP_FILE_EXISTS | TEMP_FILE_OPEN;
  return file;
}

bool temp_file_reopen_read(TempFile* file, int* error) { return reopen(file, "rbe", error); }

bool temp_file_reopen_append(TempFile* file, int* error) { return reopen(file, "a+be", error); }

void temp_file_close(TempFile* file) {
  if ((file->flags & TEMP_FILE_OPEN) != 0) std::fclose(file->stream);
  file->stream = nullptr;
  file->flags &= ~TEMP_FILE_OPEN;
}

void temp_file_remove(TempFile* file) {
  temp_file_close(file);
  // flags is cleared last, so walks treat the record as empty from then on.
  if ((file->flags & TEMP_FILE_EXISTS) != 0) unlink(file->path);
  file->flags = 0;
}

void temp_files_remove_all() {
  for (TempFilePage* page = &static_page; page != nullptr; page = page->next) {
    // The second bound keeps a bad used count inside the records array.
    for (uint32_t i = 0; i < page->used && i < TEMP_FILES_PER_PAGE; ++i) {
      if ((page->records[i].flags & TEMP_FILE_EXISTS) != 0) temp_file_remove(&page->records[i]);
    }
  }
}

bool temp_files_write_list(const char* path, const char* reason, OpenStreams streams) {
  // Not through a link that someone may have planted under the name.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Later steps run only while ok holds, so a failed write ends the list where it is.
  bool ok = write_bytes(fd, reason, std::strlen(reason)) && write_bytes(fd, MARKER, sizeof MARKER);
  bool damaged = false;
  const TempFilePage* previous = nullptr;
  for (const TempFilePage* page = &static_page; ok && page != nullptr && !damaged;
       page = page->next) {
    // A page whose back link does not name the page walked before, or whose count passes the page
    // size, counts as damage and ends the walk.
    if (page->previous != previous || page->used > TEMP_FILES_PER_PAGE) {
      damaged = true;
      break;
    }
    for (uint32_t i = 0; ok && i < page->used; ++i) {
      const TempFile& record = page->records[i];
      // Only 0, EXISTS and EXISTS|OPEN are valid; OPEN alone, or any other bit, marks damage.
      if (record.flags > (TEMP_FILE_EXISTS | TEMP_FILE_OPEN) || record.flags == TEMP_FILE_OPEN) {
        damaged = true;
        break;
      }
      // Removed records keep their place with flags 0 and are skipped.
      if (record.flags == 0) continue;
      ok = write_record(fd, record);
    }
    previous = page;
  }
  if (ok && damaged) ok = write_bytes(fd, MARKER, sizeof MARKER);
  close(fd);
  // Streams are flushed only after a whole list from an undamaged registry, since fflush follows
  // the stream pointers.
  if (!ok || damaged || streams != OpenStreams::FLUSH) return ok;
  for (TempFilePage* page = &static_page; page != nullptr; page = page->next) {
    for (uint32_t i = 0; i < page->used; ++i) {
      if ((page->records[i].flags & TEMP_FILE_OPEN) != 0) std::fflush(page->records[i].stream);
    }
  }
  return true;
}

void temp_files_unlink_all() {
  const TempFilePage* previous = nullptr;
  for (const TempFilePage* page = &static_page; page != nullptr;
       previous = page, page = page->next) {
    // Same checks as the list walk; damage ends the call, and the records before it are already
    // unlinked.
    if (page->previous != previous || page->used > TEMP_FILES_PER_PAGE) return;
    for (uint32_t i = 0; i < page->used; ++i) {
      const TempFile& record = page->records[i];
      if (record.flags > (TEMP_FILE_EXISTS | TEMP_FILE_OPEN) || record.flags == TEMP_FILE_OPEN)
        return;
      // A path without its terminator is not a path of ours.
      if ((record.flags & TEMP_FILE_EXISTS) != 0 &&
          strnlen(record.path, sizeof record.path) < sizeof record.path) {
        // Flags are left as they are, so the records still read as existing afterwards.
        unlink(record.path);
      }
    }
  }
}

uint32_t temp_file_page_count() {
  uint32_t count = 0;
  for (TempFilePage* page = &static_page; page != nullptr; page = page->next) ++count;
  return count;
}

}  // namespace quorl
