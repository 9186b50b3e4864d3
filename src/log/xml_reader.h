// A pull reader for documents like the build log: elements, attributes, text and character
// references. It reads a stream in order and keeps only the current event, so a document of any
// size is read in bounded memory. It is not a general XML parser: no DTDs, no namespaces
// beyond dropping a prefix, no encodings but UTF-8.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quorl {

/// What XmlReader::next found.
enum class XmlEvent { START, END, TEXT, DONE, MALFORMED };

/// Reads events from `stream` (not owned). An empty element gives START then END.
class XmlReader {
 public:
  explicit XmlReader(FILE* stream) : stream_(stream) {}

  /// The next event. After START, name() and attributes() describe the element; after END,
  /// name(); after TEXT, text() (references resolved). DONE at the end of the stream,
  /// MALFORMED where the input is not a document this reader understands.
  XmlEvent next();

  /// The element's name without its namespace prefix.
  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  const std::vector<std::pair<std::string, std::string>>& attributes() const {
    return attributes_;
  }
  /// The value of attribute `name` (without prefix), or null.
  const std::string* attribute(const char* name) const;

 private:
  int get() { return std::getc(stream_); }
  bool read_name(int* c, std::string* name);
  bool read_reference(std::string* out);
  XmlEvent read_tag();
  bool skip_until(const char* end);

  FILE* stream_;
  std::string name_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  bool pending_end_ = false;  // an empty element's END comes next
  int lookahead_ = EOF;       // a '<' read while gathering text
};

}  // namespace quorl
