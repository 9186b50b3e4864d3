#include "text/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

std::vector<std::string> posted;

void record(Message* message) {
  posted.emplace_back(message->text);
  message_free(message);
}

void record_warning(Message* message) {
  posted.emplace_back(std::string("warning: ") + message->text);
  message_free(message);
}

TEST(Message, TextLivesInItsBlockAndGoesToTheSink) {
  int32_t error = 12;
  Message* message = message_build("Cannot setup the current directory, error {0}", {int32_arg(error)});
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text, reinterpret_cast<char*>(message + 1));
  EXPECT_STREQ(message->text, "Cannot setup the current directory, error 12");
  EXPECT_EQ(message->link, nullptr);

  static const MessageSink sink = {record, record_warning};
  posted.clear();
  set_message_sink(&sink);
  post_message(message);
  post("plain");
  post_warning(message_build("careful"));
  post_message(nullptr);
  set_message_sink(nullptr);
  EXPECT_EQ(posted, (std::vector<std::string>{"Cannot setup the current directory, error 12",
                                              "plain", "warning: careful"}));
}

}  // namespace
}  // namespace quorl
