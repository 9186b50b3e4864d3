// The structures that jobs, steps and commands parse into, and job preparation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "script/block_frame.h"
#include "script/data_member.h"
#include "script/job_block.h"
#include "script/job_prepare.h"
#include "script/step_block.h"
#include "script/top_level_block.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// Parses a script written to `name` below a fresh directory; the Script lives with the object.
class Parsed {
 public:
  explicit Parsed(const std::string& content, const std::string& name = "build.txt") {
    EXPECT_TRUE(init_script(&script));
    const std::filesystem::path file = dir_ / name;
    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, content);
    auto* t = static_cast<Tokenizer*>(std::malloc(sizeof(Tokenizer)));
    EXPECT_TRUE(init_tokenizer(t, &script, &TOP_LEVEL_BLOCK));
    SegmentedPath base;
    path_init(&base);
    if (!read_script(t, &base, file.c_str()) || !close_all_blocks(t)) error = parse_error_text(t);
    release_tokenizer(t);
    std::free(t);
    char* real = realpath(dir_.path().c_str(), nullptr);
    directory = real;
    std::free(real);
  }
  ~Parsed() { release_script(&script); }

  Job* job(const char* name) { return reinterpret_cast<Job*>(find_named_block(&script, name)); }
  Step* step(const char* name) { return reinterpret_cast<Step*>(find_named_block(&script, name)); }

  Script script;
  std::string error;
  std::string directory;  // the real path of the directory the script is in (or above it)

 private:
  test::TempDir dir_;
};

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// One command as text: each piece as its literal text in quotes, then its expansion as
// <name flags links>; the command's flags and environment counts behind.
std::string render(const StepCommand& command) {
  std::string out;
  for (const CommandPiece& piece : command.pieces) {
    out += "\"" + std::string(piece.text) + "\"";
    if ((piece.flags & PIECE_CONTINUATION) != 0) out += "+";
    if (piece.parameter != nullptr) {
      out += "<" + std::string(piece.parameter);
      if ((piece.flags & ~PIECE_CONTINUATION) != 0) out += " " + hex(piece.flags & ~PIECE_CONTINUATION);
      if (piece.inner != NO_PIECE) out += " i" + std::to_string(piece.inner);
      if (piece.outer != NO_PIECE) out += " o" + std::to_string(piece.outer);
      if (piece.partner != NO_PIECE) out += " p" + std::to_string(piece.partner);
      out += ">";
    }
  }
  return out + " {" + hex(command.flags) + " " + std::to_string(command.environment_count) + "/" +
         std::to_string(command.environment_map_bytes) + "}";
}

TEST(CommandStructure, PiecesFlagsAndLinks) {
  struct Row {
    std::string lines;  // the command's lines, continuation lines indented by four more
    std::string expected;
  };
  const Row rows[] = {
      {"x <a> y", "\"x \"<a>\" y\" {24 0/1}"},
      {"plain text", "\"plain text\" {24 0/1}"},
      {"<a>", "\"\"<a> {24 0/1}"},
      {"x>y <a><b>", "\"x>y \"<a>\"\"<b> {24 0/1}"},
      {"<<file name>a>", "\"\"<a 10> {24 0/1}"},
      {"<<base names, directory name , required>a>", "\"\"<a e> {24 0/1}"},
      {"<  <environment> PATH  >", "\"\"<PATH 80> {24 1/1}"},
      {"x\n    <<environment>A>\n    <<environment>B>\n    y",
       "\"x\"\"\"+<A 80>\"\"+<B 80>\"y\"+ {24 2/1}"},
      {"<<enumerate>a> <<enumerate within a>b> <<enumerate along>a>",
       "\"\"<a 1 i1>\" \"<b 1 o0>\" \"<a 101 p0> {2c 0/1}"},
      {"<<enumerates within a>b>\n    <<enumerates>a>", "\"\"<b 1 o1>\"\"+<a 1 i0> {2c 0/1}"},
  };
  for (const Row& row : rows) {
    std::string lines;
    for (char c : "        " + row.lines) lines += c == '\n' ? std::string("\n        ") : std::string(1, c);
    Parsed parsed("step s\n    parameter\n        a\n        b\n    command ignore error\n" + lines + "\n");
    ASSERT_EQ(parsed.error, "") << row.lines;
    const Step* step = parsed.step("s");
    ASSERT_EQ(step->owner.commands.size(), 1u) << row.lines;
    EXPECT_EQ(render(step->owner.commands[0]), row.expected) << row.lines;
  }
}

TEST(CommandStructure, EnvironmentMapGrowsWithTheLastEnvironmentPiece) {
  std::string lines = "        x\n";
  for (int i = 0; i < 8; ++i) lines += "            y\n";
  lines += "            <<environment>E>\n";
  Parsed parsed("step s\n    command ignore error\n" + lines);
  ASSERT_EQ(parsed.error, "");
  const StepCommand& command = parsed.step("s")->owner.commands[0];
  EXPECT_EQ(command.pieces.size(), 10u);
  EXPECT_EQ(command.environment_count, 1u);
  EXPECT_EQ(command.environment_map_bytes, 2u);  // the piece at index 9
}

TEST(CommandStructure, BlocksAndModifiers) {
  Parsed parsed(
      "job j\n    machine\n        h\n    command break on error\n        a\n        b\n"
      "    commands complete with errors\n        c\n");
  ASSERT_EQ(parsed.error, "");
  const std::vector<StepCommand>& commands = parsed.job("j")->owner.commands;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].flags, COMMAND_BREAK_ON_ERROR);
  EXPECT_EQ(commands[1].flags, COMMAND_BREAK_ON_ERROR | COMMAND_LAST_IN_BLOCK);
  EXPECT_EQ(commands[2].flags, COMMAND_COMPLETE_WITH_ERROR | COMMAND_LAST_IN_BLOCK);
  EXPECT_STREQ(commands[2].pieces[0].text, "c");
}

TEST(CommandStructure, IncludedCommandsAreBoundCopies) {
  Parsed parsed(
      "step s\n    parameter\n        a\n        b\n    command ignore error\n"
      "        cc <<enumerate>a> <<enumerate within a>b>\n            <<environment>PATH>\n"
      "step t\n    parameter\n        x\n    include step s\n        x\n        x\n"
      "job j\n    machine\n        h\n    command ignore error\n        first\n"
      "    include step t\n        src\n");
  ASSERT_EQ(parsed.error, "");
  const Step* s = parsed.step("s");
  const Step* t = parsed.step("t");
  Job* job = parsed.job("j");
  // In t both parameters of s are bound to t's own x.
  ASSERT_EQ(t->owner.commands.size(), 1u);
  const StepCommand& in_t = t->owner.commands[0];
  EXPECT_EQ(in_t.pieces[0].parameter, t->parameters[0]);
  EXPECT_EQ(in_t.pieces[1].parameter, t->parameters[0]);
  EXPECT_NE(in_t.pieces[0].text, s->owner.commands[0].pieces[0].text);
  EXPECT_EQ(render(in_t), "\"cc \"<x 1 i1>\" \"<x 1 o0>\"\"+<PATH 80> {2c 1/1}");
  // In the job, x is bound to the data member name src, interned in the job's pool.
  ASSERT_EQ(job->owner.commands.size(), 2u);
  const StepCommand& copy = job->owner.commands[1];
  EXPECT_EQ(render(copy), "\"cc \"<src 1 i1>\" \"<src 1 o0>\"\"+<PATH 80> {2c 1/1}");
  EXPECT_EQ(copy.pieces[0].parameter, job->owner.names.intern("src"));
  // Environment names are re-interned in each owner.
  EXPECT_EQ(copy.pieces[2].parameter, job->owner.names.intern("PATH"));
  EXPECT_NE(copy.pieces[2].parameter, s->owner.commands[0].pieces[2].parameter);
  EXPECT_EQ(in_t.pieces[2].parameter, const_cast<Step*>(t)->owner.names.intern("PATH"));
}

TEST(JobStructure, JobRecord) {
  Parsed parsed(
      "job j\n    machines\n        h:1\n    development environment   toolchain 4.8  \n"
      "job k\n    machine\n        h:1\n    concurrency maximum\n");
  ASSERT_EQ(parsed.error, "");
  Job* j = parsed.job("j");
  Job* k = parsed.job("k");
  EXPECT_EQ(j->concurrency_factor, 25);
  EXPECT_EQ(k->concurrency_factor, 1);
  EXPECT_STREQ(j->development_environment, "toolchain 4.8  ");
  EXPECT_EQ(j->development_environment_size, 16u);
  ASSERT_EQ(j->job_machines.size(), 1u);
  EXPECT_EQ(j->job_machines[0].machine, k->job_machines[0].machine);
  EXPECT_EQ(j->base_directory_text, parsed.directory);
  EXPECT_EQ(j->script_depth, path_segment_count(&j->root));
}

std::string rendered(const SegmentedPath* path) {
  std::string text(format_path(path, nullptr, 0), '\0');
  format_path(path, text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

std::string sorted_set(const FileList& set) {
  std::string out;
  for (SegmentedPath** path = set.sorted; path != set.sorted_end; ++path) {
    out += (out.empty() ? "" : " ") + rendered(*path);
  }
  return out;
}

TEST(JobPreparation, SortsAndDeduplicates) {
  Parsed parsed(
      "job j\n    machine\n        h\n    inputs\n        a/b.c\n        a/b.c\n        a\\a.c\n"
      "        a/./b/../b.c\n        a/b\n        ab\n        a\n"
      "    outputs\n        out/x.o\n    failed outputs\n        log.txt\n");
  ASSERT_EQ(parsed.error, "");
  Job* job = parsed.job("j");
  ErrorText error{};
  ASSERT_TRUE(prepare_job(job, &error)) << error.text;
  ASSERT_TRUE(split_job_files(job));
  EXPECT_EQ(sorted_set(job->inputs), "a a/a.c a/b a/b.c ab");
  EXPECT_EQ(sorted_set(job->outputs), "out/x.o");
  EXPECT_EQ(sorted_set(job->failed_outputs), "log.txt");
  EXPECT_EQ(rendered(&job->root), parsed.directory);
  EXPECT_EQ(rendered(&job->working_directory), "");
  EXPECT_EQ(job->root_depth, job->script_depth);
  EXPECT_EQ(job->inputs.count, 5u);
  EXPECT_EQ(job->outputs.count, 1u);
}

TEST(JobPreparation, PreparedFilesKeepTheirSegmentsWhenSplitAgain) {
  // A prepared job keeps its files as text; splitting them again for a run gives the segments
  // that preparation made, a trailing empty one included.
  struct Row {
    const char* entries;  // input lines
    const char* sorted;
    const char* script = "build.txt";
  };
  const Row rows[] = {
      {"a//\n        b/./c/\n        d/e/..\n        f\\g\n        ./h\n", "a/ b/c d f/g h"},
      {"x\n        x/\n        ./x\n", "x"},
      {"deep/er/than/this.c\n        deep/er\n", "deep/er deep/er/than/this.c"},
      // A sibling directory puts the root above the script's: the script's directory comes in.
      {"c.txt/x/..\n        ../t/a.c\n", "sub/c.txt t/a.c", "s/sub/build.txt"},
      {"b\n        ../t/a.c\n", "sub/b t/a.c", "s/sub/build.txt"},
  };
  for (const Row& row : rows) {
    Parsed parsed(std::string("job j\n    machine\n        h\n    inputs\n        ") + row.entries,
                  row.script);
    ASSERT_EQ(parsed.error, "") << row.entries;
    Job* job = parsed.job("j");
    ErrorText error{};
    ASSERT_TRUE(prepare_job(job, &error)) << error.text;
    ASSERT_TRUE(split_job_files(job));
    EXPECT_EQ(sorted_set(job->inputs), row.sorted) << row.entries;
    // Splitting a split job again changes nothing.
    ASSERT_TRUE(split_job_files(job));
    EXPECT_EQ(sorted_set(job->inputs), row.sorted) << row.entries;
  }
}

TEST(JobPreparation, RootHoldsSiblingDirectoriesAndParameterFiles) {
  Parsed parsed(
      "job j\n    machine\n        h\n    inputs\n        ../t/a.c\n        b.c\n"
      "    path\n        p = ../../u/z.c\n        p = d/e.c\n    value\n        v = x\n"
      "    command ignore error\n        cc <p> <v> <p>\n            <<environment>p>\n",
      "s/sub/build.txt");
  ASSERT_EQ(parsed.error, "");
  Job* job = parsed.job("j");
  ErrorText error{};
  ASSERT_TRUE(prepare_job(job, &error)) << error.text;
  ASSERT_TRUE(split_job_files(job));
  EXPECT_EQ(rendered(&job->root), parsed.directory);
  EXPECT_EQ(rendered(&job->working_directory), "s/sub");
  EXPECT_EQ(job->root_depth + 2, job->script_depth);
  EXPECT_EQ(sorted_set(job->inputs), "s/sub/b.c s/t/a.c");
  ASSERT_EQ(job->parameter_files.size(), 1u);
  const ParameterFiles& files = job->parameter_files[0];
  EXPECT_EQ(files.member, string_map_find(&job->data, "p"));
  ASSERT_EQ(files.paths.size(), 2u);
  EXPECT_EQ(rendered(&files.paths[0]), "u/z.c");
  EXPECT_EQ(rendered(&files.paths[1]), "s/sub/d/e.c");
}

TEST(JobPreparation, Failures) {
  struct Row {
    const char* entry;
    uint32_t set_flags;  // forced onto the entry after the parse
    std::string expected;
  };
  const std::string up = "../../../../../../../../../../../../../../../../x.c";
  const Row rows[] = {
      {"rel/x.c", 0, "one of rel/x.c and / inputs are absolute, while the other is not"},
      {"/abs/x.c", PATH_WIDE, "the input file encoding is incorrect"},
      {nullptr, 0, "Cannot normalize input file @/" + up},
  };
  for (const Row& row : rows) {
    Parsed parsed("job j\n    machine\n        h\n" +
                  (row.entry == nullptr ? "    input\n        " + up + "\n" : std::string()));
    ASSERT_EQ(parsed.error, "");
    Job* job = parsed.job("j");
    if (row.entry != nullptr) {
      ASSERT_TRUE(file_list_append(&job->inputs, row.entry, static_cast<uint32_t>(std::strlen(row.entry)), "/"));
      job->inputs.entries[0].flags |= row.set_flags;
    }
    ErrorText error{};
    EXPECT_FALSE(prepare_job(job, &error));
    std::string text = error.text != nullptr ? error.text : "";
    if (text.find(parsed.directory) != std::string::npos) {
      text.replace(text.find(parsed.directory), parsed.directory.size(), "@");
    }
    EXPECT_EQ(text, row.expected);
    error_text_clear(&error);
  }
}

}  // namespace
}  // namespace quorl
