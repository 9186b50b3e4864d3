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
  uint32_t state;  // NODE_
  uint32_t maker;  // the output slot of the job that makes it, or NO_SLOT
  uint32_t first_reader;
  uint32_t last_reader;

  /// The key, NUL-terminated.
  const char* key() const { return file_text_data(key_text); }
};

/// The nodes in the order the script first needed their files (that is the order in which a
/// report over files lists them). A node is found through its key's kept text, whose tag holds
/// its number: a text is kept once, so equal numbers are equal keys. The tags serve one table
/// in use at a time, the scheduler's (a table used before leaves no false finds).
class FileNodes {
 public:
  /// The number of the node whose key is the kept text `key`, or NO_NODE.
  uint32_t find(FileTextId key) const;
  /// The number of the node of the key `text`, or NO_NODE.
  uint32_t find_text(std::string_view text) const;
  /// Appends a node for the kept text `key` (not stored yet) in `state` and sets `*number`.
  /// False when memory is short; nothing is added then.
  [[nodiscard]] bool add(FileTextId key, uint32_t state, uint32_t* number);
  FileNode& operator[](uint32_t number) { return nodes_[number]; }
  const FileNode& operator[](uint32_t number) const { return nodes_[number]; }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
  /// Makes room for `count` nodes. False when memory is short.
  [[nodiscard]] bool reserve(size_t count);
  /// Forgets every node and frees its table.
  void clear();

 private:
  std::vector<FileNode, BulkArrayAllocator<FileNode>> nodes_;
};

}  // namespace quorl
