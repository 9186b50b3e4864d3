#include "client/poll_response.h"

namespace quorl {
namespace {

/// Little-endian fields read from a span; every read fails once the bytes run out.
class FieldCursor {
 public:
  explicit FieldCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool at_end() const { return at_ == bytes_.size(); }
  bool byte(uint8_t* out) {
    if (bytes_.size() - at_ < 1) return false;
    *out = bytes_[at_++];
    return true;
  }
  template <typename T>
  bool number(T* out) {
    if (bytes_.size() - at_ < sizeof(T)) return false;
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes_[at_ + i]) << (8 * i);
    at_ += sizeof(T);
    *out = value;
    return true;
  }
  bool bytes(uint32_t count, std::string* out) {
    if (bytes_.size() - at_ < count) return false;
    out->assign(reinterpret_cast<const char*>(bytes_.data() + at_), count);
    at_ += count;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

bool read_item(FieldCursor* in, PollItem* item) {
  switch (item->item) {
    case POLL_STDOUT:
    case POLL_STDOUT_END:
    case POLL_STDERR:
    case POLL_STDERR_END: {
      uint16_t length = 0;
      return in->byte(&item->job_id) && in->number(&item->elapsed) && in->number(&length) &&
             in->bytes(length, &item->data);
    }
    case POLL_RETURNED:
    case POLL_SIGNALLED:
    case POLL_STARTUP_FAILED:
    case POLL_CLOCK_ERROR:
    case POLL_CHILD_COMM_ERROR:
      return in->byte(&item->job_id) && in->number(&item->elapsed) && in->number(&item->value);
    case POLL_CHILD_REQUEST_ERROR:
    case POLL_TERMINATE_FAILURE:
    case POLL_STATUS_CHECK_FAILURE: {
      uint8_t length = 0;
      return in->byte(&item->job_id) && in->byte(&length) && in->number(&item->elapsed) &&
             in->number(&item->value) && in->bytes(length, &item->data);
    }
    case POLL_IDLE:
      return true;
    case POLL_STDOUT_THROTTLED:
    case POLL_STDERR_THROTTLED:
      return in->byte(&item->job_id) && in->number(&item->elapsed);
    case POLL_LOAD_REPORT:
    case POLL_LOAD_REPORT_2: {
      uint8_t value = 0;
      if (!in->byte(&value)) return false;
      item->value = value;
      return true;
    }
    default:
      return false;
  }
}

constexpr PollDelay BACKOFF[POLL_BACKOFF_STEPS + 1] = {
    {0, 0}, {0, 1'000'000}, {0, 10'000'000}, {0, 100'000'000}, {1, 0},
    {2, 0}, {3, 0},         {5, 0},          {10, 0},
};

}  // namespace

bool parse_poll_items(std::span<const uint8_t> payload, std::vector<PollItem>* items) {
  items->clear();
  FieldCursor in(payload);
  while (!in.at_end()) {
    PollItem item;
    if (!in.byte(&item.item) || !read_item(&in, &item)) return false;
    items->push_back(std::move(item));
  }
  return true;
}

bool poll_item_needs_executing_job(uint8_t item) {
  return item == POLL_STDOUT_END || item == POLL_STDERR_END ||
         (item >= POLL_RETURNED && item <= POLL_STATUS_CHECK_FAILURE);
}

uint32_t poll_load_value(const PollItem& item) {
  return item.item == POLL_LOAD_REPORT_2 ? item.value * 256 : item.value;
}

PollDelay poll_backoff_delay(uint32_t idle_polls) {
  return BACKOFF[idle_polls < POLL_BACKOFF_STEPS ? idle_polls : POLL_BACKOFF_STEPS];
}

}  // namespace quorl
