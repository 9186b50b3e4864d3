// The registry of temporary files: every one is deleted at exit and can be listed for a panic.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quorl {

/// Whether writing the list flushes the registered files' open streams.
enum class OpenStreams : uint8_t { LEAVE, FLUSH };

constexpr uint32_t TEMP_FILE_EXISTS = 0x1;
constexpr uint32_t TEMP_FILE_OPEN = 0x2;
constexpr uint32_t TEMP_FILES_PER_PAGE = 7;

/// One registered temporary file.
struct TempFile {
  char description[256];
  char kind[8];
  char path[256];
  FILE* stream;
  uint32_t flags;
};

/// Makes the registry empty (the static page only). Called once at start-up.
void temp_files_reset();

/// Creates "QNLOG.XXXXXX" in the temporary directory (TMPDIR, TMP, TEMP, TEMPDIR, else /tmp),
/// open "w+b". A description over 255 bytes or a kind over 7 is cut at a UTF-8 character
/// boundary. Posts the failure and returns null on error.
TempFile* temp_file_create(const char* description, const char* kind);
/// Reopens the file for reading. False with `*error` set to the errno value.
[[nodiscard]] bool temp_file_reopen_read(TempFile* file, int* error);
/// Reopens the file for appending and reading. False with `*error` set to the errno value.
[[nodiscard]] bool temp_file_reopen_append(TempFile* file, int* error);
/// Closes the stream; the file stays registered.
void temp_file_close(TempFile* file);
/// Closes the stream if open and deletes the file.
void temp_file_remove(TempFile* file);
/// Closes and deletes every registered file. Called on every exit path.
void temp_files_remove_all();

/// Writes the list of registered files to `path` (mode 0600) for a panic report: the reason,
/// the marker "\0message\0\0", then description, kind and path of each file, each ended by a 0
/// byte, and the marker again where a damaged registry stopped the walk. Uses only open, write,
/// close and fflush, so it is safe on a damaged heap. Flushes open streams with
/// OpenStreams::FLUSH when the registry was whole. False when the list could not be created
/// or written whole (a list cut short stays behind).
bool temp_files_write_list(const char* path, const char* reason, OpenStreams streams);
/// Deletes every registered file with unlink only, walking the registry with the same damage
/// checks as temp_files_write_list; streams are left alone. Async-signal-safe: for a process
/// that gives up without a list to hand its files on.
void temp_files_unlink_all();

/// The number of registry pages, the static one included.
uint32_t temp_file_page_count();

/// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8 sequence; returns the length.
uint32_t utf8_cut_length(const char* text, uint32_t max_bytes);

}  // namespace quorl
