#include "script/text_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

// Texts stored after a clear are whole, whatever the area held before: nothing, one chunk, or
// several chunks of which only the newest is kept.
TEST(TextArea, StoresAgainAfterClear) {
  struct Case {
    const char* what;
    int before;  // texts stored before the clear
    int after;   // texts stored after it
  };
  const Case cases[] = {{"empty area", 0, 3},
                        {"one chunk", 2, 2},
                        {"several chunks", 200, 300},
                        {"cleared empty", 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextArea area(16);
    for (int i = 0; i < c.before; ++i) area.store("before " + std::to_string(i));
    area.clear();
    std::vector<const char*> stored;
    for (int i = 0; i < c.after; ++i) stored.push_back(area.store("after " + std::to_string(i)));
    for (int i = 0; i < c.after; ++i) EXPECT_STREQ(stored[i], ("after " + std::to_string(i)).c_str());
  }
}

}  // namespace
}  // namespace quorl
