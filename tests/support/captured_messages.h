// Catches every posted message and warning for the lifetime of the object.
#pragma once

#include <string>
#include <vector>

#include "text/message.h"

namespace quorl::test {

class CapturedMessages {
 public:
  CapturedMessages() {
    texts().clear();
    set_message_sink(&SINK);
  }
  ~CapturedMessages() { set_message_sink(nullptr); }
  CapturedMessages(const CapturedMessages&) = delete;
  CapturedMessages& operator=(const CapturedMessages&) = delete;

  /// Messages as posted; warnings carry the prefix "WARNING: ".
  static std::vector<std::string>& texts() {
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  static void keep(Message* message) {
    texts().emplace_back(message->text);
    message_free(message);
  }
  static void keep_warning(Message* message) {
    texts().emplace_back(std::string("WARNING: ") + message->text);
    message_free(message);
  }
  static constexpr MessageSink SINK = {keep, keep_warning};
};

}  // namespace quorl::test
