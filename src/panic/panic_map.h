// Reading "panic.map.bin" into "panic.message.txt" and the list of files to pack.
//
// The map is a sequence of 0-terminated fields taken three at a time: (reason, "message",
// empty) first, then (description, kind, path) for each temporary file, and (empty,
// "message", empty) where the failing process found its registry damaged.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace quorl {

/// The state of one map being read; fields may be split across reads.
struct PanicMapReader {
  /// The name the first triple with an empty third field gets, so that the message file lists
  /// itself; null when the message file could not be made.
  const char* message_file = nullptr;
  std::string fields[3];
  unsigned field_count = 0;
  bool named_message_file = false;
};

/// Takes the next bytes of the map: appends the line of every completed triple to `lines`
/// (fields joined by tabs, ended by a newline; the damage triple as "Memory corruption
/// truncated mapping\tmessage\t\n") and every third field, even an empty one, to `files`.
/// A triple left incomplete at the end of the map is dropped. Throws std::bad_alloc when
/// memory is short.
void panic_map_feed(PanicMapReader* reader, std::span<const char> bytes, std::string* lines,
                    std::vector<std::string>* files);

/// Reads the map at `map_path` into the message file at `message_path` (created or truncated,
/// mode 0600) and `files` (the message file first), then deletes the map. Every failure is
/// reported on standard error; what was read until then is kept.
void make_panic_message(const char* map_path, const char* message_path,
                        std::vector<std::string>* files);

}  // namespace quorl
