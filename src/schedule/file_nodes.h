// One node per file of the job graph: its key, the job slot that makes it and the slots that
// read it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/bulk_memory.h"
#include "script/file_texts.h"

namespace quorl {

/// No slot (no maker, no reader, the end of a reader chain).
constexpr uint32_t NO_SLOT = UINT32_MAX;
/// No node.
constexpr uint32_t NO_NODE = UINT32_MAX;

// What the graph knows of a file (`FileNode::state`).
constexpr uint32_t NODE_UNPRODUCED = 1;  // read, and no job makes it
constexpr uint32_t NODE_PRODUCED = 2;    // made by a job, read by none so far
constexpr uint32_t NODE_LINKED = 3;      // made by a job and read by others, who wait for it
constexpr uint32_t NODE_RELEASED = 4;    // was linked; its readers no longer wait for it

/// A file, named by its key (the path relative to the current directory). Readers are slots
/// (see JobScheduler) chained in the order they were added.
struct FileNode {
  FileTextId key_text;  // kept once, and shared with the entries whose text is the key
  uint32_t hash;
  uint32_t state;  // NODE_
  uint32_t maker;  // the output slot of the job that makes it, or NO_SLOT
  uint32_t first_reader;
  uint32_t last_reader;

  /// The key, NUL-terminated.
  const char* key() const { return file_text_data(key_text); }
};

/// The nodes in the order the script first needed their files (that is the order in which a
/// report over files lists them), and an index by key: open addressing over 32-bit node
/// numbers, at most half full, with the hash beside the number so that a probe past a foreign
/// key touches neither the node nor its text.
class FileNodes {
 public:
  /// The hash of `key`: computed once per file reference.
  static uint32_t hash_of(std::string_view key);
  /// The number of the node of `key` (whose hash_of is `hash`), or NO_NODE.
  uint32_t find(std::string_view key, uint32_t hash) const;
  /// Appends a node for the kept text `key` (not stored yet) in `state` and sets `*number`.
  /// False when memory is short; nothing is added then.
  [[nodiscard]] bool add(FileTextId key, uint32_t hash, uint32_t state, uint32_t* number);
  FileNode& operator[](uint32_t number) { return nodes_[number]; }
  const FileNode& operator[](uint32_t number) const { return nodes_[number]; }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
  /// Makes room for `count` nodes (the index still grows as they come). False when memory is
  /// short.
  [[nodiscard]] bool reserve(size_t count);
  /// Forgets every node and frees the tables.
  void clear();

 private:
  struct Slot {
    uint32_t number;  // NO_NODE when unused
    uint32_t hash;
  };
  [[nodiscard]] bool grow();

  std::vector<FileNode, BulkArrayAllocator<FileNode>> nodes_;
  std::vector<Slot, BulkArrayAllocator<Slot>> index_;
};

}  // namespace quorl
