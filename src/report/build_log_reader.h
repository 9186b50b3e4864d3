// Reads build_log.xml as a stream of events, element by element, in bounded memory: what is
// kept at once is one element's attributes and one text (an output line is at most a chunk).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quorl {

/// An element's attributes by local name, in document order.
using LogAttributes = std::vector<std::pair<std::string, std::string>>;

/// The value of attribute `name`, or "" when it is missing.
const std::string& attribute_of(const LogAttributes& attributes, const char* name);
/// Whether attribute `name` is present.
bool has_attribute(const LogAttributes& attributes, const char* name);

/// One hop of a machine element: its attributes and, when it failed, its error.
struct LoggedHop {
  LogAttributes attributes;
  bool has_error = false;
  LogAttributes error_attributes;
  std::string error_text;
};

/// A machine element: one connection, its hops and how they went.
struct LoggedMachine {
  std::string name;
  std::string path_id;
  std::vector<LoggedHop> hops;
};

/// Which output stream a line came from.
enum class OutputStream { OUT, ERR };

/// How a command ended, from the element that closed it.
struct CommandEnd {
  std::string kind;  // "return", "signal", "StartupFailed", ... ("" when the command has none)
  LogAttributes attributes;
};

/// Receives the document's content in order. Jobs come between `job_begin` and `job_end`, with
/// their environment, commands and items in between; a job refused at its start comes inside
/// its machine, before `machine`. Jobs of the build that never ran come last, one `not_run`
/// each.
class BuildLogVisitor {
 public:
  virtual ~BuildLogVisitor() = default;
  virtual void build(const LogAttributes& root) = 0;
  virtual void machine(const LoggedMachine& machine) = 0;
  virtual void job_begin(const LogAttributes& job) = 0;
  /// A PrefixEnvironment, SuffixEnvironment or ReplaceEnvironment element.
  virtual void environment(const std::string& kind, const LogAttributes& attributes) = 0;
  virtual void command_begin(const LogAttributes& command) = 0;
  virtual void parameter(const std::string& text, bool from_environment) = 0;
  /// One line of output; inline marks are shown as "\xff" (a byte that is not UTF-8) and
  /// "\u{1}" (a character XML cannot carry). `line_end` is false for a chunk that the log cut
  /// from a longer line, and for the end of a stream without a line end.
  virtual void line(OutputStream stream, const std::string& text, bool line_end) = 0;
  virtual void command_end(const CommandEnd& end) = 0;
  /// Another element of a job: output, OutputError, ClientInputError, ... with its text.
  virtual void job_item(const std::string& kind, const LogAttributes& attributes,
                        const std::string& text) = 0;
  virtual void job_end() = 0;
  /// A NotRun element: `name`, and `WaitsFor` or `reason` when the log gives them.
  virtual void not_run(const LogAttributes& job) = 0;
};

/// How reading ended.
enum class LogReadResult {
  WHOLE,      // the document was read to its end
  CUT_SHORT,  // a build log, but it stops early or breaks off; `error` says where
  NOT_A_BUILD_LOG,
  READ_FAILED,  // the file could not be read; `error` says why
};

/// Reads the document from `file` and hands its content to `visitor`. `error` receives a
/// one-line reason for every result but WHOLE.
[[nodiscard]] LogReadResult read_build_log(FILE* file, BuildLogVisitor* visitor,
                                           std::string* error);

}  // namespace quorl
