#include "script/block_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "script/script.h"
#include "script/script_parser.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// A small test language: "open" opens a nested block, "fail" fails with a text in the
// innermost block, "fail both" also leaves one in the block around it. Every other line and
// every close and release is logged.
std::string events;

struct TestBlock {
  int depth;
  const char* error;
};

TestBlock* context_of(Tokenizer* t) { return static_cast<TestBlock*>(tokenizer_context(t)); }

bool open_nested(Tokenizer* t);
bool fail_here(Tokenizer* t);

constexpr std::array ENTRIES{KeywordEntry{"open", open_nested}, KeywordEntry{"fail", fail_here}};

bool log_line(Tokenizer* t) {
  events += "line " + std::string(t->line, t->line_length) + "@" +
            std::to_string(context_of(t)->depth) + ";";
  return true;
}
bool log_close(Tokenizer* t) {
  events += "close " + std::to_string(context_of(t)->depth) + ";";
  return true;
}
void log_release(Tokenizer* t) {
  TestBlock* block = context_of(t);
  events += "release " + std::to_string(block->depth) + ";";
  if (block->depth != 0) delete block;
}
const char* error_of(const void* context) { return static_cast<const TestBlock*>(context)->error; }

const BlockDescriptor TEST_BLOCK = {KEYWORD_TABLE<ENTRIES>.data(), log_line, log_close, log_release,
                                    error_of};

bool open_nested(Tokenizer* t) {
  auto* block = new TestBlock{context_of(t)->depth + 1, nullptr};
  if (!open_block(t, block, &TEST_BLOCK)) {
    delete block;
    return false;
  }
  events += "open " + std::to_string(block->depth) + ";";
  return true;
}

bool fail_here(Tokenizer* t) {
  context_of(t)->error = "inner text";
  if (std::string(t->line, t->line_length) == "fail both") {
    static_cast<TestBlock*>((t->top - 1)->context)->error = "outer text";
  }
  return false;
}

struct Outcome {
  std::string events;
  std::string error;  // "" when the parse succeeded
};

Outcome parse(const std::string& content) {
  test::TempDir dir;
  test::write_file(dir / "s.txt", content);
  Script script;
  EXPECT_TRUE(init_script(&script));
  TestBlock top{0, nullptr};
  Outcome outcome;
  {
    ScriptParser parser(&script, &TEST_BLOCK);
    EXPECT_TRUE(parser.ready());
    parser.tokenizer()->frames[0].context = &top;
    SegmentedPath base;
    path_init(&base);
    events.clear();
    ScopedErrorText error;
    if (!parser.load(&base, (dir / "s.txt").c_str(), error.get())) {
      outcome.error = error.text();
      const std::string path = tokenizer_path_text(parser.tokenizer());
      for (size_t at; (at = outcome.error.find(path)) != std::string::npos;) {
        outcome.error.replace(at, path.size(), "@");
      }
    }
  }
  release_script(&script);
  outcome.events = events;
  return outcome;
}

TEST(BlockFrame, Errors) {
  struct Row {
    std::string script;
    std::string error;
  };
  const Row rows[] = {
      {" x\n", "Invalid indention file @, line 1"},
      {"x\n  y\n", "Invalid indention file @, line 2"},
      {"open\n    x\n  y\n", "Invalid indention file @, line 3"},
      {"open\n open\n  open\n   open\n",
       "Machine stack overflow during parsing, file @, line 4\n"},
      {"open\n  fail\n", "inner text, file @, line 2"},
      {"open\n  fail both\n", "inner text; outer text, file @, line 2"},
      {"open\n  x\n\n\n  fail\n", "inner text, file @, line 5"},
  };
  for (const Row& row : rows) EXPECT_EQ(parse(row.script).error, row.error) << row.script;
}

TEST(BlockFrame, BlocksOpenAndClose) {
  struct Row {
    std::string script;
    std::string events;
  };
  const Row rows[] = {
      // Three nested blocks fit: four frames with the top level.
      {"open\n open\n  open\n   x\n",
       "open 1;open 2;open 3;line x@3;close 3;close 2;close 1;close 0;"
       "release 3;release 2;release 1;release 0;"},
      // A block with no content ends at the next line of its own indentation.
      {"open\nx\n", "open 1;close 1;release 1;line x@0;close 0;release 0;"},
      // The first content line sets the block's indentation; shallower lines close it.
      {"open\n    x\n    y\nz\n",
       "open 1;line x@1;line y@1;close 1;release 1;line z@0;close 0;release 0;"},
      // A block opened on the last line is closed at the end.
      {"x\nopen", "line x@0;open 1;close 1;close 0;release 1;release 0;"},
      {"open\n  # comment\n\n  x\n", "open 1;line x@1;close 1;close 0;release 1;release 0;"},
  };
  for (const Row& row : rows) EXPECT_EQ(parse(row.script).events, row.events) << row.script;
}

TEST(BlockFrame, FailedParseReleasesEveryOpenBlock) {
  Outcome outcome = parse("open\n  open\n    fail\n");
  EXPECT_EQ(outcome.error, "inner text, file @, line 3");
  EXPECT_EQ(outcome.events, "open 1;open 2;release 2;release 1;release 0;");
}

}  // namespace
}  // namespace quorl
