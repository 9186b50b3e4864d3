/*
 * Checks the SSH output printer and the failure report. Every line, including a last one with no
 * newline, gets the host name before it; escape sequences are dropped, and a line split across two
 * chunks comes out as one. ssh_output_report_failure's message is cut to 127 bytes.
 */
#include "display/ssh_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(SshOutputTest, EveryLineIsNamedAndControlSequencesGo) {
  const struct {
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {{"Password:"}, "buildhost: Password:"},
      {{"root@buildhost: Permission denied (publickey).\r\n"},
       "buildhost: root@buildhost: Permission denied (publickey).\r\n"},
      {{"\x1b[1mone\x1b[0m\ntw", "o\n"}, "buildhost: one\nbuildhost: two\n"},
      {{"\n\n"}, "buildhost: \nbuildhost: \n"},
  };
  for (const auto& c : cases) {
    // A fresh printer for each case, so no line state carries over from the case before.
    SshOutputPrinter printer;
    ssh_output_init(&printer, "buildhost");
    testing::internal::CaptureStdout();
    for (const std::string& chunk : c.chunks) {
      ssh_output_print(&printer, reinterpret_cast<const unsigned char*>(chunk.data()),
                       chunk.size());
    }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(SshOutputTest, StreamFailureIsCutTo127Bytes) {
  testing::internal::CaptureStdout();
  ssh_output_report_failure("ssh -N buildhost", 104);
  const std::string long_command(200, 'c');
  ssh_output_report_failure(long_command.c_str(), 5);
  // The second message is cut to its first 127 bytes, so its ", error 5" never shows, and nothing
  // separates the two messages.
  const std::string expected = "Cannot communicate with ssh -N buildhost, error 104" +
                               ("Cannot communicate with " + long_command).substr(0, 127);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

}  // namespace
}  // namespace quorl
