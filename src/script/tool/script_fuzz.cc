// libFuzzer target for reading whole scripts with their imports. The input is a set of files:
// the main script first, then each further file after a line "#=> NAME" (NAME keeps only
// letters, digits, '.', '_' and '-'). The files are written to a directory in memory
// (/dev/shm when it exists) and the main one is read as quorl reads a script.
// Built with -DQUORL_FUZZ=ON under clang; run through scripts/fuzz.sh.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "script/script.h"
#include "script/script_parser.h"

using namespace quorl;

namespace {

constexpr std::string_view FILE_MARK = "\n#=> ";
constexpr size_t MAX_FILES = 16;

int remove_one(const char* path, const struct stat*, int, FTW*) { return remove(path); }

char base_name[] = "/dev/shm/script_fuzz.XXXXXX";
char fallback_name[] = "/tmp/script_fuzz.XXXXXX";

const std::string& base_dir() {
  static const std::string base = [] {
    char* made = mkdtemp(base_name);
    if (made == nullptr) made = mkdtemp(fallback_name);
    if (made == nullptr) std::abort();
    std::atexit([] {
      nftw(base_name, remove_one, 16, FTW_DEPTH | FTW_PHYS);
      nftw(fallback_name, remove_one, 16, FTW_DEPTH | FTW_PHYS);
    });
    return std::string(made);
  }();
  return base;
}

std::string file_name(std::string_view written) {
  std::string name;
  for (char c : written.substr(0, 40)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      name.push_back(c);
    }
  }
  if (name.empty() || name == "." || name == "..") name = "unnamed";
  return name;
}

void write_whole(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (write(fd, content.data(), content.size()) != ssize_t(content.size())) std::abort();
  close(fd);
}

// Writes the files of this input and returns the main script's path.
std::string write_files(std::string_view input, std::vector<std::string>* written) {
  const std::string& base = base_dir();
  for (const std::string& path : *written) unlink(path.c_str());
  written->clear();
  std::string main_path = base + "/build.txt";
  size_t end = input.find(FILE_MARK);
  written->push_back(main_path);
  write_whole(main_path, input.substr(0, end));
  while (end != std::string_view::npos && written->size() < MAX_FILES) {
    size_t name_start = end + FILE_MARK.size();
    size_t name_end = input.find('\n', name_start);
    if (name_end == std::string_view::npos) break;
    end = input.find(FILE_MARK, name_end);
    std::string path = base + "/" + file_name(input.substr(name_start, name_end - name_start));
    written->push_back(path);
    write_whole(path, input.substr(name_end + 1, end == std::string_view::npos ? end : end - name_end - 1));
  }
  return main_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::string> written;
  const std::string main_path = write_files(std::string_view(reinterpret_cast<const char*>(data), size), &written);

  Script script;
  if (!init_script(&script)) std::abort();
  SegmentedPath base;
  path_init(&base);
  ScopedErrorText error;
  if (!load_script(&script, &base, main_path.c_str(), error.get()) && *error.text() == '\0') {
    std::fprintf(stderr, "a failed parse has no error text\n");
    std::abort();
  }
  release_script(&script);
  return 0;
}
