/*
 * Turns a poll answer's payload into PollItem values. parse_poll_items reads each item byte and
 * hands the reader to read_item, which pulls that kind's fields in wire order and leaves the
 * reader at the next item byte. Any failed read ends the whole parse.
 */
#include "protocol/poll_items.h"

#include "protocol/byte_reader.h"

namespace quorl {

namespace {

// Reads the fields after the item byte, as the item's kind lays them out.
bool read_item(ByteReader* in, PollItem* item) {
  std::string_view data;
  switch (item->item) {
    case POLL_STDOUT:
    case POLL_STDOUT_END:
    case POLL_STDERR:
    case POLL_STDERR_END: {
      uint16_t length = 0;
      if (!in->u8(&item->job_id) || !in->u64(&item->elapsed) || !in->u16(&length) ||
          !in->bytes(length, &data)) {
        return false;
      }
      item->data.assign(data);
      return true;
    }
    case POLL_RETURNED:
    case POLL_SIGNALLED:
    case POLL_STARTUP_FAILED:
    case POLL_CLOCK_ERROR:
    case POLL_CHILD_COMM_ERROR:
      return in->u8(&item->job_id) && in->u64(&item->elapsed) && in->u32(&item->value);
    case POLL_CHILD_REQUEST_ERROR:
    case POLL_TERMINATE_FAILURE:
    case POLL_STATUS_CHECK_FAILURE: {
      // Items 9 to 11 have a one-byte text length, and it is read before the elapsed time, not
      // after it as the 16-bit length of the output items is.
      uint8_t length = 0;
      if (!in->u8(&item->job_id) || !in->u8(&length) || !in->u64(&item->elapsed) ||
          !in->u32(&item->value) || !in->bytes(length, &data)) {
        return false;
      }
      item->data.assign(data);
      return true;
    }
    case POLL_IDLE:
      return true;
    case POLL_STDOUT_THROTTLED:
    case POLL_STDERR_THROTTLED:
      return in->u8(&item->job_id) && in->u64(&item->elapsed);
    case POLL_LOAD_REPORT:
    case POLL_LOAD_REPORT_2: {
      // Load items have no job ID or elapsed time; their single byte is widened into value.
      uint8_t value = 0;
      if (!in->u8(&value)) return false;
      item->value = value;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool parse_poll_items(std::span<const uint8_t> payload, std::vector<PollItem>* items) {
  // On failure, items keeps those parsed before the bad one. An empty payload gives true and no
  // items.
  items->clear();
  ByteReader in(payload);
  while (!in.at_end()) {
    PollItem item;
    if (!in.u8(&item.item) || !read_item(&in, &item)) return false;
    items->push_back(std::move(item));
  }
  return true;
}

}  // namespace quorl
