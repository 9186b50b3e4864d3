// The texts of file entries, each kept once for the whole process: a build names a file from
// every job that reads it, so hundreds of thousands of references share far fewer texts.
#pragma once

#include <cstdint>

namespace quorl {

/// The number of a kept text; 0 is none.
using FileTextId = uint32_t;

/// The number of the `length` bytes at `data`, kept on first use (at an even address, followed
/// by two zero bytes, so that a text of 16-bit units is terminated and aligned too). Kept texts
/// never move and are never freed. Main thread only. 0 when memory is short.
[[nodiscard]] FileTextId file_text_keep(const char* data, uint32_t length);

/// The number of the `length` bytes at `data` if they are kept, else 0. Main thread only.
FileTextId file_text_find(const char* data, uint32_t length);

/// The bytes of the kept text `id` (not 0). Any thread.
const char* file_text_data(FileTextId id);

/// The length in bytes of the kept text `id` (not 0). Any thread.
uint32_t file_text_length(FileTextId id);

/// A number kept beside the text `id` (not 0) for one user at a time, the graph's file nodes:
/// a node is then found from its key's text without a table of its own. 0 when the text is
/// first kept. Main thread only.
uint32_t file_text_tag(FileTextId id);
void file_text_set_tag(FileTextId id, uint32_t tag);

}  // namespace quorl
