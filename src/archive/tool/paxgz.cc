// Developer tool: makes, lists and unpacks paxgz archives from the shell.
//   paxgz create [-C dir] [--utf16] ARCHIVE PATH...   (ARCHIVE "-" is standard output)
//   paxgz list ARCHIVE
//   paxgz extract [-C dir] ARCHIVE                    (ARCHIVE "-" is standard input)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_reader_core.h"
#include "archive/paxgz_tree_source.h"
#include "text/encoding.h"

using namespace quorl;

namespace {

// Size of each pair of buffers: input and output when creating, window and input when reading.
constexpr uint32_t BUFFER_SIZE = 65536;

// -C sets directory, --utf16 sets utf16, and every other word goes into arguments in order.
struct Options {
  std::string directory = ".";
  bool utf16 = false;
  std::vector<std::string> arguments;
};

int usage() {
  std::fprintf(stderr,
               "usage: paxgz create [-C dir] [--utf16] ARCHIVE PATH...\n"
               "       paxgz list ARCHIVE\n"
               "       paxgz extract [-C dir] ARCHIVE\n");
  // Exit status 2 marks a usage error; the commands themselves return 0 or 1.
  return 2;
}

// "-" maps to standard output when writing and standard input when reading. Otherwise, writing
// creates or truncates the file with mode 0644.
int open_archive(const std::string& name, bool write) {
  if (name == "-") return write ? STDOUT_FILENO : STDIN_FILENO;
  return write ? open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
               : open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

// All paths are added to the tree source before the archive is opened, so a bad path fails without
// creating or truncating the archive.
int create(const Options& options) {
  // Needs the archive name plus at least one path.
  if (options.arguments.size() < 2) return usage();
  auto source = std::make_unique<TreeSource>();
  source->utf16 = options.utf16;
  int error = 0;
  for (size_t i = 1; i < options.arguments.size(); ++i) {
    if (!tree_source_add(source.get(), options.directory, options.arguments[i], &error)) {
      std::fprintf(stderr, "paxgz: %s: %s\n", options.arguments[i].c_str(), std::strerror(error));
      return 1;
    }
  }
  int out = open_archive(options.arguments[0], true);
  if (out < 0) return std::perror("paxgz: archive"), 1;
  // Allocated on the heap because the writer embeds the compressor's memory.
  auto writer = std::make_unique<PaxgzWriterCore>();
  std::vector<uint8_t> input(BUFFER_SIZE), output(BUFFER_SIZE);
  // The separator follows the name encoding: in UTF-16 mode it is a slash followed by a zero byte.
  std::string separator = options.utf16 ? std::string("/\0", 2) : std::string("/");
  // With no first entry and fd -1, the writer asks tree_source_next for every entry, with the tree
  // source as owner. The encoding name goes into the global header.
  PaxgzWriterCoreSetup setup{nullptr, -1, tree_source_next, input.data(), BUFFER_SIZE, output.data(), BUFFER_SIZE,
                             options.utf16 ? "UTF-16LE" : "UTF-8",
                             reinterpret_cast<const uint8_t*>(separator.data()), uint32_t(separator.size()),
                             source.get()};
  // The blocking driver runs only after a successful start; finish is still due either way.
  bool ok = paxgz_writer_core_start(writer.get(), setup) && paxgz_write_blocking(writer.get(), out);
  if (!ok) {
    const char* detail = paxgz_writer_core_error_text(writer.get(), 1);
    // Prints the message, then ": detail" only when a detail exists, then the recorded errno.
    std::fprintf(stderr, "paxgz: %s%s%s (errno %d)\n", paxgz_writer_core_error_text(writer.get(), 0),
                 detail ? ": " : "", detail ? detail : "", paxgz_writer_core_error_number(writer.get()));
  }
  paxgz_writer_core_finish(writer.get());
  // Standard output is left open; only a file the tool opened is closed.
  if (out != STDOUT_FILENO) close(out);
  return ok ? 0 : 1;
}

// Joins the header's components with '/', with a leading '/' when the path is absolute.
std::string shown_path(const PaxgzHeader& header) {
  std::string path = header.absolute ? "/" : "";
  for (size_t i = 0; i < header.components.size(); ++i) {
    if (i > 0) path.push_back('/');
    std::string_view part = header.component(header.components[i]);
    if (!header.utf16) {
      path.append(part);
      continue;
    }
    // Only the tool's own listing converts; names outside ASCII show as '?'.
    for (size_t k = 0; k + 1 < part.size(); k += 2) {
      uint16_t unit = le16_at(part, k);
      path.push_back(unit < 0x80 ? char(unit) : '?');
    }
  }
  return path;
}

// Prints one line per entry. A regular file with content gets a /dev/null descriptor to take its
// data, and other entries get -1.
bool list_entry(PaxgzReaderCore*, const PaxgzHeader& header, int* fd, int*) {
  // Indexed by the header type's numeric value, one character per type.
  static const char TYPES[] = "-hldpc";
  char type = TYPES[static_cast<int>(header.type)];
  std::printf("%c %04o %u/%u %llu %lld.%09u %s", type, header.mode, header.uid, header.gid,
              static_cast<unsigned long long>(header.size), static_cast<long long>(header.mtime_sec),
              header.mtime_nsec, shown_path(header).c_str());
  if (!header.link_name.empty()) std::printf(" -> %s", header.link_name.c_str());
  std::printf("\n");
  *fd = header.type == PaxgzType::FILE && header.size > 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  return true;
}

// Delegates to the extractor stored as the reader's owner.
bool extract_entry(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd, int* error) {
  return extractor_create_entry(static_cast<PaxgzExtractor*>(reader->owner), header, fd, error);
}

// Serves both list and extract. The extractor is opened only when extracting, but its address is
// always passed as owner.
int read_archive(const Options& options, bool extract) {
  if (options.arguments.size() != 1) return usage();
  PaxgzExtractor extractor;
  int error = 0;
  // The target directory is opened before the archive, so a bad -C fails first.
  if (extract && !extractor_open(&extractor, options.directory.c_str(), nullptr, nullptr, &error)) {
    std::fprintf(stderr, "paxgz: %s: %s\n", options.directory.c_str(), std::strerror(error));
    return 1;
  }
  int in = open_archive(options.arguments[0], false);
  if (in < 0) return std::perror("paxgz: archive"), 1;
  auto reader = std::make_unique<PaxgzReaderCore>();
  std::vector<uint8_t> window(BUFFER_SIZE), input(BUFFER_SIZE);
  PaxgzReaderCoreSetup setup{extract ? extract_entry : list_entry, nullptr, window.data(), BUFFER_SIZE,
                             input.data(), BUFFER_SIZE, &extractor};
  bool ok = paxgz_reader_core_start(reader.get(), setup) && paxgz_read_blocking(reader.get(), in);
  // Even after a clean read, the extractor's final step can fail; that is reported as a file
  // creation failure with its errno.
  if (ok && extract && !extractor_finish(&extractor, &error)) {
    paxgz_reader_fail(reader.get(), READER_FILE_CREATE_FAILED, error);
    ok = false;
  }
  // When the extractor recorded a failed path, it is appended after " at ".
  if (!ok) {
    const char* detail = paxgz_reader_core_error_text(reader.get(), 1);
    std::fprintf(stderr, "paxgz: %s%s%s (errno %d)%s%s\n", paxgz_reader_core_error_text(reader.get(), 0),
                 detail ? ": " : "", detail ? detail : "", paxgz_reader_core_error_number(reader.get()),
                 extractor.failed_path.empty() ? "" : " at ", extractor.failed_path.c_str());
  }
  // Reader finish and extractor close run on every outcome, before the archive descriptor is
  // closed, unless it is standard input.
  paxgz_reader_core_finish(reader.get());
  extractor_close(&extractor);
  if (in != STDIN_FILENO) close(in);
  return ok ? 0 : 1;
}

}  // namespace

// Needs a command word; options may appear anywhere after it.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    // A -C given as the last word has no directory to take, so it is kept as an ordinary argument.
    if (argument == "-C" && i + 1 < argc) {
      options.directory = argv[++i];
    } else if (argument == "--utf16") {
      options.utf16 = true;
    } else {
      options.arguments.push_back(argument);
    }
  }
  if (command == "create") return create(options);
  if (command == "list") return read_archive(options, false);
  if (command == "extract") return read_archive(options, true);
  return usage();
}
