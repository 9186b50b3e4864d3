#include "report/build_log_reader.h"

#include <expat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quorl {
namespace {

// The namespace path of every element of a build log; the host before it is the writer's own.
constexpr std::string_view NAMESPACE_PATH = "/Quorlinvane/BuildLog/1.0/";
// Expat joins a namespace and a local name with this byte.
constexpr char NAME_SEPARATOR = '|';
constexpr size_t READ_BLOCK = 64 * 1024;
// A text longer than this (no line of output is) is cut: one element may not hold the memory.
constexpr size_t TEXT_LIMIT = 64 * 1024;
// Elements nested deeper than a build log ever goes are skipped, not tracked.
constexpr size_t DEPTH_LIMIT = 16;

const std::string EMPTY;

// What an element is, by its place: the same name means different things in different parents.
enum class Node {
  ROOT,
  MACHINE,
  HOP,
  HOP_ERROR,
  JOB,
  NOT_RUN,
  ENVIRONMENT,
  COMMAND,
  PARAMETER,
  LINE,
  INLINE,
  COMMAND_END,
  JOB_ITEM,
  OTHER,
};

bool is_log_namespace(std::string_view uri) {
  if (!uri.starts_with("http://") && !uri.starts_with("https://")) return false;
  return uri.ends_with(NAMESPACE_PATH) && uri.size() > NAMESPACE_PATH.size() + 7;
}

// The local name of an element of the build log's namespace, or "" for any other element.
std::string_view log_name(const char* name) {
  std::string_view full(name);
  const size_t separator = full.rfind(NAME_SEPARATOR);
  if (separator == std::string_view::npos || !is_log_namespace(full.substr(0, separator))) {
    return {};
  }
  return full.substr(separator + 1);
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

Node child_kind(Node parent, std::string_view name) {
  switch (parent) {
    case Node::ROOT:
      if (name == "machine") return Node::MACHINE;
      if (name == "NotRun") return Node::NOT_RUN;
      return name == "job" ? Node::JOB : Node::OTHER;
    case Node::MACHINE:
      if (name == "hop") return Node::HOP;
      return name == "job" ? Node::JOB : Node::OTHER;
    case Node::HOP:
      return name == "error" ? Node::HOP_ERROR : Node::OTHER;
    case Node::JOB:
      if (name == "command") return Node::COMMAND;
      if (one_of(name, {"PrefixEnvironment", "SuffixEnvironment", "ReplaceEnvironment"})) {
        return Node::ENVIRONMENT;
      }
      if (one_of(name, {"output", "OutputError", "OutputResetError", "OutputDownloadError",
                        "ClientInputError", "ClientInputErrorMessage", "ClientOutputError"})) {
        return Node::JOB_ITEM;
      }
      return Node::OTHER;
    case Node::COMMAND:
      if (name == "parameter") return Node::PARAMETER;
      if (name == "out" || name == "err") return Node::LINE;
      if (one_of(name, {"return", "signal", "StartupFailed", "ClockError", "ChildCommError",
                        "ChildRequestError", "TerminateFailure", "StatusCheckFailure"})) {
        return Node::COMMAND_END;
      }
      return Node::OTHER;
    case Node::LINE:
      return Node::INLINE;
    default:
      return Node::OTHER;
  }
}

class Reader {
 public:
  Reader(BuildLogVisitor* visitor) : visitor_(visitor) {
    parser_ = XML_ParserCreateNS(nullptr, NAME_SEPARATOR);
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(parser_, &Reader::on_text);
    // A build log has no document type; one that brings its own entities is no build log.
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::on_doctype);
  }
  ~Reader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  LogReadResult read(FILE* file, std::string* error);

 private:
  static void on_start(void* self, const char* name, const char** attributes) {
    static_cast<Reader*>(self)->start(name, attributes);
  }
  static void on_end(void* self, const char*) { static_cast<Reader*>(self)->end(); }
  static void on_text(void* self, const char* text, int length) {
    static_cast<Reader*>(self)->text(std::string_view(text, static_cast<size_t>(length)));
  }
  static void on_doctype(void* self, const char*, const char*, const char*, int) {
    static_cast<Reader*>(self)->refuse("it has a document type declaration");
  }

  void refuse(const std::string& reason) {
    refusal_ = reason;
    XML_StopParser(parser_, XML_FALSE);
  }
  void start(const char* name, const char** attributes);
  void start_root(std::string_view name, const char* full_name);
  void end();
  void text(std::string_view text);
  void take_attributes(const char** attributes);
  void end_line();
  void finish_open_elements();

  XML_Parser parser_ = nullptr;
  BuildLogVisitor* visitor_;
  std::vector<Node> stack_;
  size_t skipped_depth_ = 0;  // elements below DEPTH_LIMIT, not on the stack
  bool root_closed_ = false;
  std::string refusal_;
  LogAttributes attributes_;  // of the element that starts now
  LoggedMachine machine_;
  bool in_machine_ = false;
  bool in_job_ = false;
  bool in_command_ = false;
  bool command_ended_ = false;
  // The element whose text is being collected, its name and attributes, and the text.
  bool collecting_ = false;
  std::string item_name_;
  LogAttributes item_attributes_;
  std::string text_;
  OutputStream stream_ = OutputStream::OUT;
  bool line_end_ = false;
};

void Reader::take_attributes(const char** attributes) {
  attributes_.clear();
  for (size_t i = 0; attributes[i] != nullptr; i += 2) {
    // Attributes of other namespaces (xml:space) say nothing the report shows.
    if (std::strchr(attributes[i], NAME_SEPARATOR) != nullptr) continue;
    attributes_.emplace_back(attributes[i], attributes[i + 1]);
  }
}

void Reader::start_root(std::string_view name, const char* full_name) {
  if (name != "BuildLog") {
    refuse(std::string("its root element is ") + full_name + ", not a BuildLog of the namespace " +
           "http://.../Quorlinvane/BuildLog/1.0/");
    return;
  }
  stack_.push_back(Node::ROOT);
  visitor_->build(attributes_);
}

void Reader::start(const char* full_name, const char** attributes) {
  if (!refusal_.empty()) return;
  if (skipped_depth_ > 0 || stack_.size() >= DEPTH_LIMIT) {
    ++skipped_depth_;
    return;
  }
  const std::string_view name = log_name(full_name);
  take_attributes(attributes);
  if (stack_.empty()) {
    start_root(name, full_name);
    return;
  }
  const Node kind = name.empty() ? Node::OTHER : child_kind(stack_.back(), name);
  stack_.push_back(kind);
  switch (kind) {
    case Node::MACHINE:
      machine_ =
          LoggedMachine{attribute_of(attributes_, "name"), attribute_of(attributes_, "PathID"), {}};
      in_machine_ = true;
      break;
    case Node::HOP:
      machine_.hops.push_back(LoggedHop{attributes_, false, {}, {}});
      break;
    case Node::HOP_ERROR:
      machine_.hops.back().has_error = true;
      machine_.hops.back().error_attributes = attributes_;
      collecting_ = true;
      text_.clear();
      break;
    case Node::JOB:
      in_job_ = true;
      visitor_->job_begin(attributes_);
      break;
    case Node::NOT_RUN:
      visitor_->not_run(attributes_);
      break;
    case Node::ENVIRONMENT:
      visitor_->environment(std::string(name), attributes_);
      break;
    case Node::COMMAND:
      in_command_ = true;
      command_ended_ = false;
      visitor_->command_begin(attributes_);
      break;
    case Node::PARAMETER:
      if (has_attribute(attributes_, "environment")) {
        visitor_->parameter(attribute_of(attributes_, "environment"), true);
      } else {
        visitor_->parameter(attribute_of(attributes_, "value"), false);
      }
      break;
    case Node::LINE:
      stream_ = name == "out" ? OutputStream::OUT : OutputStream::ERR;
      line_end_ = has_attribute(attributes_, "EOL");
      collecting_ = true;
      text_.clear();
      break;
    case Node::INLINE:
      // Marks inside a line: the byte or character stands where it was; times are dropped.
      if (name == "InvalidByte") {
        text_ += "\\x" + attribute_of(attributes_, "value");
      } else if (name == "CodePoint") {
        text_ += "\\u{" + attribute_of(attributes_, "value") + "}";
      }
      break;
    case Node::COMMAND_END:
      command_ended_ = true;
      visitor_->command_end(CommandEnd{std::string(name), attributes_});
      break;
    case Node::JOB_ITEM:
      item_name_ = name;
      item_attributes_ = attributes_;
      collecting_ = true;
      text_.clear();
      break;
    default:
      break;
  }
}

void Reader::text(std::string_view text) {
  if (!collecting_ || skipped_depth_ > 0) return;
  const size_t room = text_.size() < TEXT_LIMIT ? TEXT_LIMIT - text_.size() : 0;
  text_.append(text.substr(0, room));
}

void Reader::end() {
  if (skipped_depth_ > 0) {
    --skipped_depth_;
    return;
  }
  // A refused root was never pushed; expat still ends it when it was an empty element.
  if (stack_.empty()) return;
  const Node kind = stack_.back();
  stack_.pop_back();
  switch (kind) {
    case Node::ROOT:
      root_closed_ = true;
      break;
    case Node::MACHINE:
      in_machine_ = false;
      visitor_->machine(machine_);
      break;
    case Node::HOP_ERROR:
      machine_.hops.back().error_text = text_;
      collecting_ = false;
      break;
    case Node::JOB:
      in_job_ = false;
      visitor_->job_end();
      break;
    case Node::COMMAND:
      in_command_ = false;
      // A command cut short (its machine was lost) has no end element.
      if (!command_ended_) visitor_->command_end(CommandEnd{});
      break;
    case Node::LINE:
      collecting_ = false;
      visitor_->line(stream_, text_, line_end_);
      break;
    case Node::JOB_ITEM:
      collecting_ = false;
      visitor_->job_item(item_name_, item_attributes_, text_);
      break;
    default:
      break;
  }
}

// A document that breaks off still tells what it held up to there: the open command, job and
// machine are ended as they stand.
void Reader::finish_open_elements() {
  if (collecting_ && !stack_.empty() && stack_.back() == Node::LINE) {
    visitor_->line(stream_, text_, line_end_);
  }
  if (in_command_ && !command_ended_) visitor_->command_end(CommandEnd{});
  if (in_job_) visitor_->job_end();
  if (in_machine_) visitor_->machine(machine_);
}

LogReadResult Reader::read(FILE* file, std::string* error) {
  if (parser_ == nullptr) {
    *error = "insufficient memory for the XML parser";
    return LogReadResult::READ_FAILED;
  }
  for (;;) {
    void* buffer = XML_GetBuffer(parser_, READ_BLOCK);
    if (buffer == nullptr) {
      *error = "insufficient memory for the XML parser";
      return LogReadResult::READ_FAILED;
    }
    const size_t got = std::fread(buffer, 1, READ_BLOCK, file);
    if (std::ferror(file)) {
      *error = std::strerror(errno);
      return LogReadResult::READ_FAILED;
    }
    const bool last = got == 0;
    if (XML_ParseBuffer(parser_, static_cast<int>(got), last) != XML_STATUS_OK) break;
    if (last) return LogReadResult::WHOLE;
  }
  if (!refusal_.empty()) {
    *error = refusal_;
    return LogReadResult::NOT_A_BUILD_LOG;
  }
  const XML_Error code = XML_GetErrorCode(parser_);
  const std::string where = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                            ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_));
  if (stack_.empty() && !root_closed_) {
    *error = std::string(XML_ErrorString(code)) + " at " + where;
    return LogReadResult::NOT_A_BUILD_LOG;
  }
  // What follows the closing tag of the root is none of the log's content.
  if (root_closed_) return LogReadResult::WHOLE;
  finish_open_elements();
  *error = code == XML_ERROR_NO_ELEMENTS ? std::string("it ends before its closing tags")
                                         : std::string(XML_ErrorString(code)) + " at " + where;
  return LogReadResult::CUT_SHORT;
}

}  // namespace

const std::string& attribute_of(const LogAttributes& attributes, const char* name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return EMPTY;
}

bool has_attribute(const LogAttributes& attributes, const char* name) {
  for (const auto& attribute : attributes) {
    if (attribute.first == name) return true;
  }
  return false;
}

LogReadResult read_build_log(FILE* file, BuildLogVisitor* visitor, std::string* error) {
  Reader reader(visitor);
  return reader.read(file, error);
}

}  // namespace quorl
