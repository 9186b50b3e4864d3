// A tree of text-like files for the transfer benchmarks: about 200 MiB across 2000 files of
// mixed sizes that compress about as well as source code does.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorl::bench {

/// Fills `out` with `size` bytes of words and short identifiers, the same for the same seed.
inline void fill(std::string* out, size_t size, uint64_t seed) {
  static const char* WORDS[] = {
      "static", "const", "return", "struct", "include", "int",     "void", "uint32_t", "if", "else",
      "for",    "while", "buffer", "length", "error",   "stream",  "{",    "}",        "(",  ");",
      "\n",     "  ",    "=",      "+",      "0x",      "nullptr", "true", "false"};
  out->clear();
  out->reserve(size);
  uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out->size() < size) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    uint32_t pick = uint32_t(state >> 33);
    if (pick % 7 == 0) {
      out->push_back(char('a' + (pick >> 8) % 26));
      out->push_back(char('0' + (pick >> 16) % 10));
    } else {
      out->append(WORDS[pick % (sizeof WORDS / sizeof *WORDS)]);
    }
    out->push_back(' ');
  }
  out->resize(size);
}

/// Writes `count` files below `src` (in 20 directories; every hundredth file is 5 MiB, the
/// others below 100 kB) and returns their paths relative to `src`; empty on failure.
inline std::vector<std::string> make_text_tree(const std::string& src, int count) {
  std::vector<std::string> made;
  std::string content;
  mkdir(src.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    std::string relative = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt";
    mkdir((src + "/dir" + std::to_string(i % 20)).c_str(), 0755);
    size_t size = i % 100 == 0 ? 5u << 20 : size_t((uint64_t(i) * 2654435761u) % 100000);
    fill(&content, size, uint64_t(i));
    std::FILE* file = std::fopen((src + "/" + relative).c_str(), "wb");
    if (file == nullptr) return {};
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    made.push_back(relative);
  }
  return made;
}

}  // namespace quorl::bench
