/*
 * Builds one message and checks its layout: the text sits right after the header in the same
 * block, with a null link. It then posts plain, warning and null messages to a captured sink and
 * compares the texts in order.
 */
#include "text/message.h"

#include "support/captured_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

TEST(Message, TextLivesInItsBlockAndGoesToTheSink) {
  int32_t error = 12;
  Message* message = message_build("Cannot setup the current directory, error {0}", {int32_arg(error)});
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text, reinterpret_cast<char*>(message + 1));
  EXPECT_STREQ(message->text, "Cannot setup the current directory, error 12");
  EXPECT_EQ(message->link, nullptr);

  test::CapturedMessages captured;
  post_message(message);
  post("plain");
  post_warning(message_build("careful"));
  post_message(nullptr);
  // The null post adds no entry, and the warning arrives prefixed with "WARNING: ".
  EXPECT_EQ(captured.texts(), (std::vector<std::string>{"Cannot setup the current directory, error 12",
                                                        "plain", "WARNING: careful"}));
}

}  // namespace
}  // namespace quorl
