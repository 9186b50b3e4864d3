#include "script/file_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorl {
namespace {

std::string text_of(FileTextId id) { return {file_text_data(id), file_text_length(id)}; }

TEST(FileTexts, EachTextIsKeptOnce) {
  struct Case {
    std::string text;
  };
  const std::string large(300 * 1024, 'x');  // beyond what a shared chunk takes
  const Case cases[] = {{""},
                        {"a"},
                        {"src/g1/s3.c"},
                        {"src/g1/s3.cc"},  // a prefix of another text is another text
                        {std::string("nul\0inside", 10)},
                        {large},
                        {large + "y"}};
  std::vector<FileTextId> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const FileTextId id = file_text_keep(c.text.data(), static_cast<uint32_t>(c.text.size()));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(text_of(id), c.text);
    // Terminated by two zero bytes, at an even address: a text of 16-bit units can be read
    // as one.
    EXPECT_EQ(file_text_data(id)[c.text.size()], '\0');
    EXPECT_EQ(file_text_data(id)[c.text.size() + 1], '\0');
    EXPECT_EQ(reinterpret_cast<uintptr_t>(file_text_data(id)) % 2, 0u);
    // The same bytes from elsewhere give the same number.
    const std::string copy = c.text;
    EXPECT_EQ(file_text_keep(copy.data(), static_cast<uint32_t>(copy.size())), id);
    for (FileTextId other : ids) EXPECT_NE(other, id);
    ids.push_back(id);
  }
}

TEST(FileTexts, ManyTextsStayWhereTheyAre) {
  // Several chunks and index doublings: earlier texts neither move nor change.
  std::vector<std::pair<FileTextId, const char*>> kept;
  for (int i = 0; i < 200000; ++i) {
    const std::string text =
        "obj/g" + std::to_string(i / 100) + "/o" + std::to_string(i % 100) + ".o";
    const FileTextId id = file_text_keep(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_NE(id, 0u);
    kept.emplace_back(id, file_text_data(id));
  }
  for (int i = 0; i < 200000; ++i) {
    const std::string text =
        "obj/g" + std::to_string(i / 100) + "/o" + std::to_string(i % 100) + ".o";
    ASSERT_EQ(file_text_keep(text.data(), static_cast<uint32_t>(text.size())), kept[i].first);
    ASSERT_EQ(file_text_data(kept[i].first), kept[i].second);
    ASSERT_EQ(text_of(kept[i].first), text);
  }
}

}  // namespace
}  // namespace quorl
