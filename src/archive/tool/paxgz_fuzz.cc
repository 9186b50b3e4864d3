// libFuzzer target for the archive reader and extraction. The input is the uncompressed block
// stream (its first byte picks the window, chunk size and whether the rest is fed as gzip
// already); each run extracts into a fresh root beside a directory that must stay untouched.
// Built with -DQUORL_FUZZ=ON under clang; run through scripts/fuzz.sh.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_format.h"
#include "archive/paxgz_reader_core.h"

using namespace quorl;

namespace {

std::string gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, uLong(size)) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Mutated headers would almost never keep a valid checksum; restoring it lets them reach the
// parser and the extractor.
void fix_checksums(std::string* raw) {
  for (size_t at = 0; at + PAXGZ_BLOCK <= raw->size(); at += PAXGZ_BLOCK) {
    auto* block = reinterpret_cast<uint8_t*>(raw->data() + at);
    if (std::memcmp(block + USTAR_MAGIC, "ustar", 6) == 0) store_checksum(std::span<uint8_t, PAXGZ_BLOCK>(block, PAXGZ_BLOCK));
  }
}

int remove_one(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void remove_tree(const std::string& path) { nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS); }

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* item = readdir(d)) names.emplace_back(item->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

size_t open_descriptors() { return listing("/proc/self/fd").size(); }

bool create_entry(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd, int* error) {
  return extractor_create_entry(static_cast<PaxgzExtractor*>(reader->owner), header, fd, error);
}

// The runs' directory below $TMPDIR (scripts/fuzz.sh points it at a memory file system: every
// run makes and removes a tree), removed when the fuzzer exits (kept in a plain array, which
// outlives every exit handler).
char base_name[4096];

const std::string& base_dir() {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(base_name, sizeof base_name, "%s/paxgz_fuzz.XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(base_name) == nullptr) std::abort();
    std::atexit([] { remove_tree(base_name); });
    return std::string(base_name);
  }();
  return base;
}

void check_outside_untouched(const std::string& base) {
  const std::vector<std::string> top{".", "..", "outside", "root"}, out{".", "..", "victim"};
  struct stat info;
  if (listing(base) != top || listing(base + "/outside") != out ||
      lstat((base + "/outside/victim").c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1 || info.st_size != 4 || (info.st_mode & 07777) != 0644) {
    std::fprintf(stderr, "something was created or changed outside the root\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t knobs = data[0];
  static const uint32_t WINDOWS[] = {1024, 1536, 4096, 65536};
  static const size_t CHUNKS[] = {1, 7, 512, 65536};
  uint32_t window_size = WINDOWS[knobs & 3];
  size_t chunk = CHUNKS[(knobs >> 2) & 3];
  std::string archive(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(knobs & 0x10)) {
    if (!(knobs & 0x20)) fix_checksums(&archive);
    archive = gzip(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  }

  const std::string& base = base_dir();
  remove_tree(base + "/root");
  remove_tree(base + "/outside");
  mkdir((base + "/root").c_str(), 0755);
  mkdir((base + "/outside").c_str(), 0755);
  int victim = open((base + "/outside/victim").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (victim < 0 || write(victim, "keep", 4) != 4) std::abort();
  close(victim);

  size_t descriptors = open_descriptors();
  PaxgzExtractor extractor;
  int error = 0;
  if (!extractor_open(&extractor, (base + "/root").c_str(), nullptr, nullptr, &error)) std::abort();
  auto reader = std::make_unique<PaxgzReaderCore>();
  std::vector<uint8_t> window(window_size), input(65536);
  PaxgzReaderCoreSetup setup{create_entry, nullptr, window.data(), window_size, input.data(), 65536, &extractor};
  size_t fed = 0;
  bool ok = paxgz_reader_core_start(reader.get(), setup);
  // A stream that decompresses to more than this is cut off: the run stays short.
  size_t written = 0;
  while (ok) {
    ReaderRequest request = paxgz_reader_step(reader.get());
    if (request.action == ReaderAction::ENDED || request.action == ReaderAction::FAILED) break;
    if (request.action == ReaderAction::NEED_INPUT) {
      size_t count = std::min(std::min(chunk, request.span.size()), archive.size() - fed);
      std::memcpy(request.span.data(), archive.data() + fed, count);
      fed += count;
      paxgz_reader_input_added(reader.get(), uint32_t(count),
                               fed == archive.size() ? DataEnd::ENDED : DataEnd::MORE);
    } else {
      written += request.span.size();
      if (written > (64u << 20)) break;
      if (write(reader->file_fd, request.span.data(), request.span.size()) != ssize_t(request.span.size())) {
        paxgz_reader_fail(reader.get(), READER_FILE_WRITE_FAILED, errno);
      }
      paxgz_reader_file_written(reader.get());
    }
  }
  paxgz_reader_core_finish(reader.get());
  extractor_close(&extractor);
  check_outside_untouched(base);
  if (open_descriptors() != descriptors) {
    std::fprintf(stderr, "a descriptor was left open\n");
    std::abort();
  }
  return 0;
}
