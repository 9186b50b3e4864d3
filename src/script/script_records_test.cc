// What machine, data, file list and import blocks leave in the Script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/data_block.h"
#include "script/data_member.h"
#include "script/file_list_block.h"
#include "script/machine.h"
#include "script/script.h"
#include "script/script_parser.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// Parses `main` (with `others` beside it) into `script`; "" on success, else the error text.
std::string parse(test::TempDir& dir, Script* script, const std::string& main,
                  const std::vector<std::pair<std::string, std::string>>& others = {}) {
  for (const auto& [name, content] : others) test::write_file(dir / name, content);
  test::write_file(dir / "build.txt", main);
  EXPECT_TRUE(init_script(script));
  SegmentedPath base;
  path_init(&base);
  const std::string path = dir / "build.txt";
  ScopedErrorText error;
  return load_script(script, &base, path.c_str(), error.get()) ? "" : error.text();
}

std::string real(const test::TempDir& dir) {
  char* resolved = realpath(dir.path().c_str(), nullptr);
  std::string text = resolved;
  std::free(resolved);
  return text;
}

std::string text_of(const SegmentedPath* path) {
  std::string text(format_path(path, nullptr, 0), '\0');
  format_path(path, text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

std::vector<std::string> segments_of(const SegmentedPath* path) {
  std::vector<std::string> out;
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) {
    out.emplace_back(s->data, s->length);
  }
  return out;
}

// A file list's entry split as written.
std::string text_of(const FileEntry& entry) {
  SegmentedPath path;
  path_init(&path);
  EXPECT_TRUE(file_entry_split(entry, &path));
  std::string text = text_of(&path);
  path_release(&path);
  return text;
}

std::vector<std::string> segments_of(const FileEntry& entry) {
  SegmentedPath path;
  path_init(&path);
  EXPECT_TRUE(file_entry_split(entry, &path));
  std::vector<std::string> segments = segments_of(&path);
  path_release(&path);
  return segments;
}

const Machine* machine_named(const Script& script, const char* name) {
  return static_cast<const Machine*>(string_map_find(&script.machines, name));
}

TEST(ScriptRecords, MachinePathsInBothModes) {
  test::TempDir dir;
  Script script;
  ASSERT_EQ(parse(dir, &script,
                  "machine hops\n    path\n        qns://gw:2222/\n        qni://inner\n"
                  "    path list\n        qn://a\n        qn://b:6000\n"
                  "machine many\n    path list\n"
                  "        qn://h0\n        qn://h1\n        qn://h2\n        qn://h3\n"
                  "        qn://h4\n        qn://h5\n        qn://h6/\n"),
            "");
  const Machine* hops = machine_named(script, "hops");
  ASSERT_NE(hops, nullptr);
  ASSERT_EQ(hops->count, 3u);
  struct Hop {
    const char* url;
    const char* host;
    uint32_t kind;
    uint16_t port;
  };
  const std::vector<std::vector<Hop>> expected = {
      {{"qns://gw:2222/", "gw", HOP_SECURE_SERVER, 2222}, {"qni://inner", "inner", HOP_AGENT, 0}},
      {{"qn://a", "a", HOP_SERVER, 5017}},
      {{"qn://b:6000", "b", HOP_SERVER, 6000}},
  };
  for (uint32_t i = 0; i < hops->count; ++i) {
    const ConnectionSettings& settings = hops->connections[i].settings;
    EXPECT_STREQ(settings.name, "hops");
    EXPECT_EQ(settings.path_id, i);
    EXPECT_EQ(settings.flags, 0u);
    const MachinePath* hop = settings.hops;
    for (const Hop& want : expected[i]) {
      ASSERT_NE(hop, nullptr);
      EXPECT_STREQ(hop->url, want.url);
      EXPECT_STREQ(hop->host, want.host);
      EXPECT_EQ(hop->kind, want.kind);
      EXPECT_EQ(hop->port, want.port);
      hop = hop->next_hop;
    }
    EXPECT_EQ(hop, nullptr);
  }
  const Machine* many = machine_named(script, "many");
  ASSERT_NE(many, nullptr);
  ASSERT_EQ(many->count, 7u);
  EXPECT_NE(many->connections, many->inline_connections);
  for (uint32_t i = 0; i < many->count; ++i) {
    EXPECT_EQ(many->connections[i].settings.path_id, i);
    EXPECT_EQ(std::string(many->connections[i].settings.hops->host), "h" + std::to_string(i));
  }
  release_script(&script);
}

TEST(ScriptRecords, MachinePathTexts) {
  struct Row {
    HopKind kind;
    const char* rest;
    const char* error;  // null when accepted
    uint16_t port;
  };
  const Row rows[] = {
      {HOP_SERVER, "build1", nullptr, 5017},
      {HOP_SERVER, "build1/", nullptr, 5017},
      {HOP_SERVER, "build1:1", nullptr, 1},
      {HOP_SERVER, "build1:65535/", nullptr, 65535},
      {HOP_SERVER, "build1:65536", "Invalid machine path", 0},
      {HOP_SERVER, "build1:123456", "Invalid machine path", 0},
      {HOP_SERVER, "build1:0", "Invalid machine path", 0},
      {HOP_SERVER, "build1:", "Invalid machine path", 0},
      {HOP_SERVER, "", "Invalid machine path", 0},
      {HOP_SERVER, "a/b", "Invalid machine path", 0},
      {HOP_SERVER, "a:1:2", "Invalid machine path", 0},
      {HOP_AGENT, "agent7", nullptr, 0},
      {HOP_AGENT, "agent7:22", "A port cannot be specified for an agent", 0},
      {HOP_AGENT, "agent7:0", "Invalid machine path", 0},
  };
  for (const Row& row : rows) {
    MachinePath* hop = nullptr;
    ErrorText error{};
    const CountedText rest = {row.rest, static_cast<uint32_t>(std::strlen(row.rest))};
    const bool ok = parse_machine_path(row.kind, "qn://", rest, &hop, &error);
    if (row.error == nullptr) {
      ASSERT_TRUE(ok) << row.rest;
      EXPECT_EQ(hop->port, row.port) << row.rest;
      std::free(hop);
    } else {
      EXPECT_FALSE(ok) << row.rest;
      EXPECT_STREQ(error.text, row.error) << row.rest;
    }
  }
}

TEST(ScriptRecords, InlineMachines) {
  struct Row {
    const char* text;
    const char* url;  // null when refused with "Invalid machine path"
  };
  const Row rows[] = {
      {"build7", "qn://build7/"},
      // The digits after one colon stay part of the host; the port is the default.
      {"build7:6000", "qn://build7:6000/"},
      {"a:1:2", nullptr},
      {"a/b", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    Machine* machine = nullptr;
    ErrorText error{};
    const bool ok = parse_inline_machine(row.text, &machine, &error);
    if (row.url == nullptr) {
      EXPECT_FALSE(ok) << row.text;
      EXPECT_STREQ(error.text, "Invalid machine path") << row.text;
      continue;
    }
    ASSERT_TRUE(ok) << row.text;
    ASSERT_EQ(machine->count, 1u);
    const ConnectionSettings& settings = machine->connections[0].settings;
    EXPECT_EQ(settings.name, row.text);
    EXPECT_EQ(settings.path_id, 0u);
    EXPECT_STREQ(settings.hops->url, row.url);
    EXPECT_STREQ(settings.hops->host, row.text);
    EXPECT_EQ(settings.hops->kind, HOP_SERVER);
    EXPECT_EQ(settings.hops->port, DEFAULT_MACHINE_PORT);
    EXPECT_EQ(settings.hops->next_hop, nullptr);
    destroy_machine(machine);
  }
}

std::vector<std::string> values_of(const DataBlock* block, const char* name) {
  const auto* member = static_cast<const DataMember*>(string_map_find(&block->members, name));
  std::vector<std::string> out;
  if (member == nullptr) return {"<none>"};
  if (member->kind == MEMBER_VALUE) {
    const auto* values = reinterpret_cast<const ValueMember*>(member);
    for (const char* v = value_member_next(values, nullptr); v != nullptr;
         v = value_member_next(values, v)) {
      out.emplace_back(v);
    }
  } else {
    const auto* paths = reinterpret_cast<const PathMember*>(member);
    for (uint32_t i = 0; i < paths->count; ++i) out.push_back("path " + text_of(&paths->paths[i]));
  }
  return out;
}

TEST(ScriptRecords, DataMembersAndMerges) {
  test::TempDir dir;
  Script script;
  ASSERT_EQ(parse(dir, &script,
                  "file list f\n    file\n        sub\\a.c\n        ../b.c\n"
                  "data v\n    value\n        x = a b  \n        x=1\n        y = p = q\n"
                  "data p\n    path\n        x = a\\b\n        x = c/../d/./e\n"
                  "data all\n    include with name all\n        v\n    include\n        p\n"
                  "    include with name files\n        f\n        f\n"),
            "");
  const std::string d = real(dir);
  const std::string parent = d.substr(0, d.rfind('/'));
  const auto* v = reinterpret_cast<const DataBlock*>(find_named_block(&script, "v"));
  const auto* p = reinterpret_cast<const DataBlock*>(find_named_block(&script, "p"));
  const auto* all = reinterpret_cast<const DataBlock*>(find_named_block(&script, "all"));
  ASSERT_TRUE(v != nullptr && p != nullptr && all != nullptr);
  struct Row {
    const DataBlock* block;
    const char* name;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {v, "x", {"a b  ", "1"}},
      {v, "y", {"p = q"}},
      {p, "x", {"path " + d + "/a/b", "path " + d + "/d/e"}},
      {all, "all", {"a b  ", "1", "p = q"}},
      {all, "x", {"path " + d + "/a/b", "path " + d + "/d/e"}},
      {all, "y", {"<none>"}},
      {all, "files",
       {"path " + d + "/sub/a.c", "path " + parent + "/b.c", "path " + d + "/sub/a.c",
        "path " + parent + "/b.c"}},
  };
  for (const Row& row : rows) EXPECT_EQ(values_of(row.block, row.name), row.expected) << row.name;
  release_script(&script);
}

TEST(ScriptRecords, FileEntriesAndListCopies) {
  test::TempDir dir;
  Script script;
  ASSERT_EQ(parse(dir, &script,
                  "file list g\n    file\n        sub\\name.c\n        ../x.c\n"
                  "file list f\n    include\n        g\n    file\n        y.c\n"),
            "");
  const std::string d = real(dir);
  const auto* g = reinterpret_cast<const FileList*>(find_named_block(&script, "g"));
  const auto* f = reinterpret_cast<const FileList*>(find_named_block(&script, "f"));
  ASSERT_TRUE(g != nullptr && f != nullptr);
  ASSERT_EQ(g->count, 2u);
  // Entries keep their text as written and are not normalised.
  EXPECT_EQ(file_entry_text(g->entries[0]), d + "/sub\\name.c");
  EXPECT_EQ(text_of(g->entries[0]), d + "/sub/name.c");
  EXPECT_EQ(segments_of(g->entries[1]).back(), "x.c");
  EXPECT_EQ(text_of(g->entries[1]), d + "/../x.c");
  ASSERT_EQ(f->count, 3u);
  // A copy shares the kept text: texts never change or go while the process runs.
  EXPECT_EQ(f->entries[0].text_id, g->entries[0].text_id);
  EXPECT_EQ(text_of(f->entries[0]), d + "/sub/name.c");
  EXPECT_EQ(text_of(f->entries[1]), d + "/../x.c");
  EXPECT_EQ(text_of(f->entries[2]), d + "/y.c");
  release_script(&script);
}

TEST(ScriptRecords, ImportedScriptsAreReadOnce) {
  test::TempDir dir;
  Script script;
  ASSERT_EQ(parse(dir, &script,
                  "import lib/a.txt\nimport lib/../lib/./a.txt\nimport lib\\b.txt\n"
                  "import /lib/a.txt\n",
                  {{"lib/a.txt", "import b.txt\nfile list a\n"}, {"lib/b.txt", "data b\n"}}),
            "");
  const std::string d = real(dir);
  uint32_t count = 0;
  for (const StringMapSlot& slot : string_map_slots(&script.imported_scripts)) {
    if (slot.value != nullptr) ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_NE(string_map_find(&script.imported_scripts, (d + "/lib/a.txt").c_str()), nullptr);
  EXPECT_NE(string_map_find(&script.imported_scripts, (d + "/lib/b.txt").c_str()), nullptr);
  EXPECT_NE(find_named_block(&script, "a"), nullptr);
  EXPECT_NE(find_named_block(&script, "b"), nullptr);
  release_script(&script);
}

}  // namespace
}  // namespace quorl
