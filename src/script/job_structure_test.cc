// The structures that jobs, steps and commands parse into, and job preparation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "script/block_frame.h"
#include "script/data_member.h"
#include "script/job_block.h"
#include "script/job_prepare.h"
#include "script/script_parser.h"
#include "script/step_block.h"
#include "support/parsed_script.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using Parsed = test::ParsedScript;

// `flags` as the names of the options they stand for, joined by "|"; bits without a name
// follow in hex, so that none goes unseen.
std::string flag_names(uint32_t flags,
                       std::initializer_list<std::pair<uint32_t, const char*>> names) {
  // Each named bit found in `flags` is appended and then cleared, so whatever remains after the
  // loop is only bits with no name. For example, flags 0x13 with names for 0x1 and 0x2 give
  // "first|second|10".
  std::string out;
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    out += (out.empty() ? "" : "|") + std::string(name);
    flags &= ~bit;
  }
  // Leftover bits are printed in hex after the names. A 32-bit value needs at most eight hex
  // digits plus the terminator, which fits in `rest`.
  if (flags != 0) {
    char rest[16];
    std::snprintf(rest, sizeof rest, "%x", flags);
    out += (out.empty() ? "" : "|") + std::string(rest);
  }
  return out;
}

// The order of this list fixes the order of the output, not the order the options were written in.
// "<<base names, directory name , required>a>" renders as "required|base name|directory name".
std::string piece_options(uint32_t flags) {
  return flag_names(flags, {{PIECE_ENUMERATE, "enumerate"},
                            {PIECE_ALONG, "along"},
                            {PIECE_REQUIRED, "required"},
                            {PIECE_BASE_NAME, "base name"},
                            {PIECE_DIRECTORY_NAME, "directory name"},
                            {PIECE_FILE_NAME, "file name"},
                            {PIECE_ENVIRONMENT, "environment"}});
}

// Same as piece_options: every single command in PiecesFlagsAndLinks comes out as "ignore
// error|last in block", whatever the order its flags are declared in.
std::string command_options(uint32_t flags) {
  return flag_names(flags, {{COMMAND_COMPLETE_WITH_ERROR, "complete with error"},
                            {COMMAND_BREAK_ON_ERROR, "break on error"},
                            {COMMAND_IGNORE_ERROR, "ignore error"},
                            {COMMAND_ENUMERATES, "enumerates"},
                            {COMMAND_LAST_IN_BLOCK, "last in block"}});
}

// One command as text: each piece as its literal text in quotes, then its expansion as
// <name options links>; the command's options and environment counts behind.
template <typename Command>
std::string render(const Command& command) {
  std::string out;
  for (const CommandPiece& piece : command.pieces) {
    out += "\"" + std::string(piece.text) + "\"";
    // A piece from an indented continuation line shows that as "+". The flag is removed from
    // `options` below, so it is not also listed as an option.
    if ((piece.flags & PIECE_CONTINUATION) != 0) out += "+";
    if (piece.parameter != nullptr) {
      out += "<" + std::string(piece.parameter);
      const uint32_t options = piece.flags & ~PIECE_CONTINUATION;
      if (options != 0) out += " " + piece_options(options);
      // Enumeration links are printed only when set, as indices into the same command's pieces.
      // For "<<enumerate>a> <<enumerate within a>b>", piece 0 gets i1 (its inner is piece 1) and
      // piece 1 gets o0; a later "along a" piece gets p0.
      if (piece.inner != NO_PIECE) out += " i" + std::to_string(piece.inner);
      if (piece.outer != NO_PIECE) out += " o" + std::to_string(piece.outer);
      if (piece.partner != NO_PIECE) out += " p" + std::to_string(piece.partner);
      out += ">";
    }
  }
  // The braces hold the command's options, then environment_count/environment_map_bytes.
  return out + " {" + command_options(command.flags) + " " +
         std::to_string(command.environment_count) + "/" +
         std::to_string(command.environment_map_bytes) + "}";
}

TEST(CommandStructure, PiecesFlagsAndLinks) {
  struct Row {
    std::string lines;  // the command's lines, continuation lines indented by four more
    std::string expected;
  };
  const Row rows[] = {
      {"x <a> y", "\"x \"<a>\" y\" {ignore error|last in block 0/1}"},
      {"plain text", "\"plain text\" {ignore error|last in block 0/1}"},
      {"<a>", "\"\"<a> {ignore error|last in block 0/1}"},
      {"x>y <a><b>", "\"x>y \"<a>\"\"<b> {ignore error|last in block 0/1}"},
      {"<<file name>a>", "\"\"<a file name> {ignore error|last in block 0/1}"},
      {"<<base names, directory name , required>a>",
       "\"\"<a required|base name|directory name> {ignore error|last in block 0/1}"},
      {"<  <environment> PATH  >", "\"\"<PATH environment> {ignore error|last in block 1/1}"},
      {"x\n    <<environment>A>\n    <<environment>B>\n    y",
       "\"x\"\"\"+<A environment>\"\"+<B environment>\"y\"+ {ignore error|last in block 2/1}"},
      {"<<enumerate>a> <<enumerate within a>b> <<enumerate along>a>",
       "\"\"<a enumerate i1>\" \"<b enumerate o0>\" \"<a enumerate|along p0> {ignore "
       "error|enumerates|last in block 0/1}"},
      {"<<enumerates within a>b>\n    <<enumerates>a>",
       "\"\"<b enumerate o1>\"\"+<a enumerate i0> {ignore error|enumerates|last in block 0/1}"},
  };
  for (const Row& row : rows) {
    std::string lines;
    // Every line of the row is indented by eight blanks, so its first line is the command's text
    // and a line written with four more blanks becomes a twelve-blank continuation line.
    for (char c : "        " + row.lines) lines += c == '\n' ? std::string("\n        ") : std::string(1, c);
    // The step declares parameters a and b so that <a> and <b> resolve. The single "command ignore
    // error" block is why every expected text ends in "ignore error|last in block".
    Parsed parsed("step s\n    parameter\n        a\n        b\n    command ignore error\n" + lines + "\n");
    ASSERT_EQ(parsed.error, "") << row.lines;
    const Step* step = parsed.step("s");
    ASSERT_EQ(step->owner.commands.size(), 1u) << row.lines;
    EXPECT_EQ(render(step->owner.commands[0]), row.expected) << row.lines;
  }
}

TEST(CommandStructure, EnvironmentMapGrowsWithTheLastEnvironmentPiece) {
  std::string lines = "        x\n";
  // The "x" line plus eight "y" continuation lines make nine pieces, so the environment piece is
  // the tenth, at index 9. Every shorter command in PiecesFlagsAndLinks gets a count of one byte,
  // while this one reaches two.
  for (int i = 0; i < 8; ++i) lines += "            y\n";
  lines += "            <<environment>E>\n";
  Parsed parsed("step s\n    command ignore error\n" + lines);
  ASSERT_EQ(parsed.error, "");
  const CommandDraft& command = parsed.step("s")->owner.commands[0];
  EXPECT_EQ(command.pieces.size(), 10u);
  EXPECT_EQ(command.environment_count, 1u);
  EXPECT_EQ(command.environment_map_bytes, 2u);  // the piece at index 9
}

TEST(CommandStructure, BlocksAndModifiers) {
  Parsed parsed(
      "job j\n    machine\n        h\n    command break on error\n        a\n        b\n"
      "    commands complete with errors\n        c\n");
  ASSERT_EQ(parsed.error, "");
  const std::span<const StepCommand> commands = job_commands(parsed.job("j"));
  ASSERT_EQ(commands.size(), 3u);
  // "command" makes one command per line, a and b, and only the second is marked last in its
  // block. "commands complete with errors" adds c as a third command, which is the last of its own
  // block.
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
  const CommandDraft& in_t = t->owner.commands[0];
  // t's "include step s" passes x for both of s's parameters, so both expanded pieces point at t's
  // one parameter.
  EXPECT_EQ(in_t.pieces[0].parameter, t->parameters[0]);
  EXPECT_EQ(in_t.pieces[1].parameter, t->parameters[0]);
  // One script's commands share their texts.
  EXPECT_EQ(in_t.pieces[0].text, s->owner.commands[0].pieces[0].text);
  EXPECT_EQ(render(in_t),
            "\"cc \"<x enumerate i1>\" \"<x enumerate o0>\"\"+<PATH environment> {ignore "
            "error|enumerates|last in block 1/1}");
  // In the job, x is bound to the data member name src, interned in the script's pool.
  ASSERT_EQ(job_commands(job).size(), 2u);
  const StepCommand& copy = job_commands(job)[1];
  EXPECT_EQ(render(copy),
            "\"cc \"<src enumerate i1>\" \"<src enumerate o0>\"\"+<PATH environment> {ignore "
            "error|enumerates|last in block 1/1}");
  // Pointers are compared, not texts: interning "src" again must return the very pointer the
  // copied piece already holds.
  EXPECT_EQ(copy.pieces[0].parameter, job->commands->texts->names.intern("src"));
  // Environment names are interned once for the whole script.
  EXPECT_EQ(copy.pieces[2].parameter, job->commands->texts->names.intern("PATH"));
  EXPECT_EQ(copy.pieces[2].parameter, s->owner.commands[0].pieces[2].parameter);
  EXPECT_EQ(in_t.pieces[2].parameter, t->owner.texts->names.intern("PATH"));
}

// Jobs whose commands read the same keep one list; a job with commands and nothing else that
// needs them carries no details.
TEST(CommandStructure, JobsWithEqualCommandsShareOneList) {
  // a and b read alike and share one list. c differs only in its text and d only in its modifier,
  // and each of these gets a list of its own.
  Parsed parsed(
      "job a\n    machine\n        h\n    command break on error\n        cp <inputs> <outputs>\n"
      "job b\n    machine\n        h\n    command break on error\n        cp <inputs> <outputs>\n"
      "job c\n    machine\n        h\n    command break on error\n        cp -p <inputs> <outputs>\n"
      "job d\n    machine\n        h\n    command ignore error\n        cp <inputs> <outputs>\n");
  ASSERT_EQ(parsed.error, "");
  const Job* a = parsed.job("a");
  // A command line alone asks for no details, so a's details stay null.
  EXPECT_EQ(a->details, nullptr);
  ASSERT_NE(a->commands, nullptr);
  EXPECT_EQ(render(job_commands(a)[0]),
            "\"cp \"<inputs>\" \"<outputs> {break on error|last in block 0/1}");
  EXPECT_EQ(parsed.job("b")->commands, a->commands);
  EXPECT_NE(parsed.job("c")->commands, a->commands);
  EXPECT_NE(parsed.job("d")->commands, a->commands);
}

TEST(JobStructure, JobRecord) {
  Parsed parsed(
      "job j\n    machines\n        h:1\n    development environment   toolchain 4.8  \n"
      "job k\n    machine\n        h:1\n    concurrency maximum\n");
  ASSERT_EQ(parsed.error, "");
  Job* j = parsed.job("j");
  Job* k = parsed.job("k");
  // j has no "concurrency" line and so gets DEFAULT_CONCURRENCY, 25. For k, "maximum" gives 1.
  EXPECT_EQ(j->concurrency_factor, 25);
  EXPECT_EQ(k->concurrency_factor, 1);
  EXPECT_STREQ(j->details->development_environment, "toolchain 4.8  ");
  // The blanks after the keyword are dropped and the trailing two are kept. "toolchain 4.8  " is
  // 15 bytes, so the size, its length plus one, is 16.
  EXPECT_EQ(j->details->development_environment_size, 16u);
  ASSERT_EQ(j->job_machines.size(), 1u);
  // Both jobs name h:1, and both resolve to the same Machine object.
  EXPECT_EQ(j->job_machines[0].machine, k->job_machines[0].machine);
  std::string root;
  // Each segment is prefixed with "/" to rebuild the absolute directory text that
  // `parsed.directory` holds.
  for (const PathSegment* s = j->root->first; s != nullptr; s = s->next) {
    root += '/';
    root.append(s->data, s->length);
  }
  EXPECT_EQ(root, parsed.directory);
  EXPECT_EQ(j->script_depth, path_segment_count(j->root));
}

// Only the lines that need them give a job details; a job taken from the script keeps its
// commands' texts (shared with the script's steps) after the script is released.
TEST(JobStructure, DetailsComeWithTheLinesThatNeedThem) {
  // These are declared outside the block so they outlive `parsed`; the job is read after the
  // script is released.
  Job* taken = nullptr;
  char* name = nullptr;
  {
    Parsed parsed(
        "step s\n    parameter\n        x\n    command ignore error\n        cc <x>\n"
        "            <<environment>PATH>\n"
        "job plain\n    machine\n        h\n    inputs\n        a.c\n"
        "job j\n    machine\n        h\n        g\n    value\n        v = 1\n"
        "    include step s\n        v\n");
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.job("plain")->details, nullptr);
    EXPECT_EQ(job_commands(parsed.job("plain")).size(), 0u);
    EXPECT_EQ(string_map_find(&job_details(parsed.job("plain")).data, "v"), nullptr);
    taken = parsed.job("j");
    ASSERT_NE(taken->details, nullptr);
    EXPECT_EQ(taken->job_machines.size(), 2u);
    // Removing the entry from `named_blocks` hands the job to the test, so the script's release no
    // longer destroys it.
    ASSERT_EQ(named_blocks_remove(&parsed.script.named_blocks, "j"), &taken->record);
    // The name is the removed entry's key; it is kept to be freed with std::free after the job is
    // destroyed.
    name = taken->name;
  }
  // The commands are still readable here, after `parsed` has gone out of scope.
  const StepCommand& command = job_commands(taken)[0];
  EXPECT_EQ(render(command), "\"cc \"<v>\"\"+<PATH environment> {ignore error|last in block 1/1}");
  EXPECT_NE(string_map_find(&taken->details->data, "v"), nullptr);
  destroy_job(taken);
  std::free(name);
}

// The segments are joined with "/"; the result is empty when the commands run in the root itself.
std::string working_directory(const Job& job) {
  std::string text;
  for (std::string_view segment : job_working_directory(job)) {
    if (!text.empty()) text += '/';
    text += segment;
  }
  return text;
}

std::string rendered(const SegmentedPath* path) {
  // format_path is called twice: first with no buffer to learn the length, then to write into a
  // string of exactly that size.
  std::string text(format_path(path, nullptr, 0), '\0');
  format_path(path, text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

std::string sorted_set(const FileList& set) {
  std::string out;
  // The paths are listed in sorted order, separated by blanks, with duplicates already gone.
  for (SegmentedPath** path = set.sorted(); path != set.sorted_end(); ++path) {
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
  // Three lines collapse into "a/b.c", and "a\a.c" becomes "a/a.c". Segment order puts a prefix
  // first, so "a" comes before "a/a.c" and "a/b" before "a/b.c". "ab" comes after every "a/..."
  // path because its first segment "a" is a prefix of "ab".
  EXPECT_EQ(sorted_set(job->inputs), "a a/a.c a/b a/b.c ab");
  EXPECT_EQ(sorted_set(job->outputs), "out/x.o");
  EXPECT_EQ(sorted_set(job_details(job).failed_outputs), "log.txt");
  EXPECT_EQ(rendered(job->root), parsed.directory);
  EXPECT_EQ(working_directory(*job), "");
  EXPECT_EQ(job->root_depth, job->script_depth);
  // The entries themselves shrink from seven lines to the five unique paths, not only the sorted
  // view.
  EXPECT_EQ(job->inputs.count, 5u);
  EXPECT_EQ(job->outputs.count, 1u);
}

// Lines written already normalised are prepared exactly as the same lines written with "./"
// in front: same order segment by segment, same duplicates dropped, same texts and flags.
TEST(JobPreparation, NormalisedLinesPrepareAsTheirUnnormalisedForms) {
  // These rows hit byte orders where plain text order and segment order differ. '-' and '.' sort
  // below '/' as bytes, yet "a/b" must come before "a.b/c" and "a-b". "x/y/z" must come before
  // "x/yz". Dotted names that are not "." or ".." must also survive.
  const std::vector<std::vector<std::string>> rows = {
      {"a.b/c", "a/b", "a", "a-b", "a/b"},
      {"x/y/z", "x/yz", "x/y", "x0", "x/y/z", "x"},
      {"\xc3\xa9/a", "z/a", "Z", "~", "a b/c"},
      {"one"},
      {"..a/b", ".x", "a..", "b./c"},
  };
  // Without a prefix, each line is already a normalised relative line. The "./" form is not, so it
  // goes through splitting and normalising, and the two results must match text for text.
  const auto prepared = [](const std::vector<std::string>& lines, const std::string& prefix) {
    std::string script = "job j\n    machine\n        h\n    inputs\n";
    for (const std::string& line : lines) script += "        " + prefix + line + "\n";
    script += "    outputs\n";
    for (const std::string& line : lines) script += "        " + prefix + line + ".o\n";
    Parsed parsed(script, "s/build.txt");
    EXPECT_EQ(parsed.error, "");
    Job* job = parsed.job("j");
    ErrorText error{};
    EXPECT_TRUE(prepare_job(job, &error)) << error.text;
    // Beyond the texts, the root depth, the working directory and each entry's flags must agree
    // too.
    std::string out = std::to_string(job->root_depth) + " " + working_directory(*job) + ":";
    for (const FileList* set : {&job->inputs, &job->outputs}) {
      for (uint32_t i = 0; i < set->count; ++i) {
        out += " " + std::string(set->entries[i].text(), set->entries[i].length()) + "#" +
               std::to_string(set->entries[i].flags);
      }
      out += ";";
    }
    return out;
  };
  for (const std::vector<std::string>& lines : rows) {
    EXPECT_EQ(prepared(lines, ""), prepared(lines, "./")) << lines[0];
  }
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
  // Three files decide the root: inputs s/sub/../t/a.c and s/sub/b.c, and p's ../../u/z.c. The
  // last one shares nothing below the script's root directory, so the root is `parsed.directory`,
  // two segments above "s/sub".
  ASSERT_TRUE(prepare_job(job, &error)) << error.text;
  ASSERT_TRUE(split_job_files(job));
  EXPECT_EQ(rendered(job->root), parsed.directory);
  EXPECT_EQ(working_directory(*job), "s/sub");
  EXPECT_EQ(job->root_depth + 2, job->script_depth);
  EXPECT_EQ(sorted_set(job->inputs), "s/sub/b.c s/t/a.c");
  // <p> appears twice but is resolved once. The environment piece named p is skipped, and v is a
  // value member rather than a path member, so neither adds a list.
  ASSERT_EQ(job->details->parameter_files.size(), 1u);
  const ParameterFiles& files = job->details->parameter_files[0];
  EXPECT_EQ(files.member, string_map_find(&job->details->data, "p"));
  ASSERT_EQ(files.paths.size(), 2u);
  // Parameter paths are relative to the new root, like the job's own files.
  EXPECT_EQ(rendered(&files.paths[0]), "u/z.c");
  EXPECT_EQ(rendered(&files.paths[1]), "s/sub/d/e.c");
}

TEST(JobPreparation, Failures) {
  struct Row {
    const char* entry;
    uint32_t set_flags;  // forced onto the entry after the parse
    std::string expected;
  };
  // So many ".." segments that the path cannot be normalised, which gives the "Cannot normalize"
  // text.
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
      // The relative entry goes into the list after the parse. It shares no segment with the root,
      // so the root shrinks to zero segments and renders as "/", and relativising a relative path
      // against it reports the mix.
      ASSERT_TRUE(file_list_append(&job->inputs, row.entry, static_cast<uint32_t>(std::strlen(row.entry)), "/"));
      // PATH_WIDE is forced onto an absolute entry so that relativising fails with the encoding
      // text.
      job->inputs.entries[0].flags |= row.set_flags;
    }
    ErrorText error{};
    EXPECT_FALSE(prepare_job(job, &error));
    std::string text = error.text != nullptr ? error.text : "";
    // The temporary script directory is replaced by "@" so the expected text does not depend on
    // where the test runs.
    if (text.find(parsed.directory) != std::string::npos) {
      text.replace(text.find(parsed.directory), parsed.directory.size(), "@");
    }
    EXPECT_EQ(text, row.expected);
    // The error text is cleared before the next row reuses a fresh ErrorText.
    error_text_clear(&error);
  }
}

}  // namespace
}  // namespace quorl
