// Add-output names: parent directories once each and from the top, frame limits, restarts.
#include "client/output_names.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorl {
namespace {

// Paths split from texts, kept alive with their texts.
class Paths {
 public:
  // paths_ is sized before any pointers are taken, so the pointers in pointers_ stay valid while
  // push_back runs.
  explicit Paths(const std::vector<std::string>& texts) : texts_(texts) {
    paths_.resize(texts_.size());
    for (size_t i = 0; i < texts_.size(); ++i) {
      path_init(&paths_[i]);
      // Splitting uses the bytes of texts_, and this object keeps those bytes alive for as long as
      // the paths exist.
      EXPECT_TRUE(split_path(&paths_[i], texts_[i].data(), texts_[i].size(), "/"));
      pointers_.push_back(&paths_[i]);
    }
  }
  ~Paths() {
    for (SegmentedPath& path : paths_) path_release(&path);
  }
  std::span<SegmentedPath* const> span() const { return pointers_; }

 private:
  std::vector<std::string> texts_;
  std::vector<SegmentedPath> paths_;
  std::vector<SegmentedPath*> pointers_;
};

// Skips the two leading bytes that precede the names and splits the rest at each terminator. In
// wide mode only the low byte of each unit is kept, which holds for ASCII names.
std::vector<std::string> names_in(const std::vector<uint8_t>& payload, bool wide) {
  std::vector<std::string> out;
  std::string name;
  const size_t unit = wide ? 2 : 1;
  for (size_t at = 2; at + unit <= payload.size(); at += unit) {
    if (payload[at] == 0 && (!wide || payload[at + 1] == 0)) {
      out.push_back(name);
      name.clear();
    } else {
      name.push_back(static_cast<char>(payload[at]));  // ASCII in tests
    }
  }
  return out;
}

TEST(OutputNames, ParentsOnceFromTheTop) {
  struct Row {
    std::vector<std::string> outputs;
    std::vector<std::string> names;
  };
  // In the second row "out" is named first as an output and then again as a prefix of "out/x",
  // because added only records prefixes.
  const std::vector<Row> rows = {
      {{"a/b/x.o", "a/b/y.o"}, {"a", "a/b", "a/b/x.o", "a/b/y.o"}},
      // An output is not remembered as a prefix: its own output below names it again.
      {{"out", "out/x"}, {"out", "out", "out/x"}},
      {{"x", "y/z", "y/w/v"}, {"x", "y", "y/z", "y/w", "y/w/v"}},
  };
  // Every row runs in both encodings, so both the one-byte and the two-byte terminators are
  // checked.
  for (bool wide : {false, true}) {
    for (const Row& row : rows) {
      Paths paths(row.outputs);
      OutputNaming naming;
      std::vector<uint8_t> payload = {9, 1};
      EXPECT_EQ(name_outputs(paths.span(), text_encoding(wide), &naming, &payload),
                row.names.size());
      EXPECT_EQ(names_in(payload, wide), row.names);
      EXPECT_EQ(naming.index, row.outputs.size());
    }
  }
}

TEST(OutputNames, BatchesStopBeforeTheFrameLimit) {
  std::vector<std::string> texts;
  // Each name is 4 digits plus 496 x's, 501 bytes with its terminator. 2 + 130 × 501 = 65132 fits,
  // but a 131st name would give 65633, which reaches 65526. So the first batch holds 130 names and
  // the second 70.
  for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(1000 + i) + std::string(496, 'x'));
  Paths paths(texts);
  OutputNaming naming;
  size_t named = 0;
  int batches = 0;
  while (naming.index < texts.size()) {
    std::vector<uint8_t> payload = {9, 1};
    const uint32_t count = name_outputs(paths.span(), TextEncoding::UTF8, &naming, &payload);
    // A zero count would repeat forever, so the test stops at once.
    ASSERT_GT(count, 0u);
    EXPECT_LT(payload.size(), ADD_OUTPUT_PAYLOAD_LIMIT);
    named += count;
    ++batches;
  }
  EXPECT_EQ(named, 200u);
  EXPECT_EQ(batches, 2);  // 130 names of 501 bytes fit below the limit
}

TEST(OutputNames, IndexAfterAMissingOutput) {
  Paths paths({"a", "b", "c", "d"});
  OutputNaming naming;
  // An index of 3 means a, b and c are named. "b" sits at position 1 and yields 2. "d" lies beyond
  // the searched range and, like an unknown name, yields 1.
  naming.index = 3;
  EXPECT_EQ(output_index_after(paths.span(), naming, "b"), 2u);
  EXPECT_EQ(output_index_after(paths.span(), naming, "d"), 1u);  // not yet named
  EXPECT_EQ(output_index_after(paths.span(), naming, "zz"), 1u);
}

}  // namespace
}  // namespace quorl
