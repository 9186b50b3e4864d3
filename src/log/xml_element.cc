/*
 * Writes build-log XML elements to a FILE* from a fixed layout table indexed by XmlElement. Each
 * row gives the element's name, its indentation, whether a newline follows, and its attribute
 * order. A caller writes one element in order: begin the start tag, add any attributes, then end
 * it either as an empty element or with a start-tag end, content and a closing tag. Every writer
 * joins its writes with &&, so it stops at the first failed write and returns false.
 */
#include "log/xml_element.h"

#include "log/xml_text.h"

namespace quorl {
namespace {

// Attribute names in the order they are written, each list ended by nullptr.
constexpr const char* BUILD_LOG_ATTRIBUTES[] = {"xmlns:qn", "version", "StartTime", "BuildHost",
                                                "RunningTime", nullptr};
constexpr const char* MACHINE_ATTRIBUTES[] = {"name", "PathID", nullptr};
constexpr const char* HOP_ATTRIBUTES[] = {"url", "to", "SshCommandLine", "MajorVersion",
                                          "MinorVersion", "build", "patch", nullptr};
constexpr const char* ERROR_ATTRIBUTES[] = {"xml:space", "type", "time", "code", nullptr};
constexpr const char* JOB_ATTRIBUTES[] = {
    "name", "machine", "PathID", "status", "StartTime", "duration", "ErrorReason", "ErrorCode",
    "RunningTime", "concurrency", "DelayTime", "ErrorCode", "ErrorReason", "ErrorPath",
    "DevelopmentEnvironment", nullptr};
constexpr const char* ENVIRONMENT_ATTRIBUTES[] = {"name", "value", nullptr};
constexpr const char* COMMAND_ATTRIBUTES[] = {"directory", "executable",
                                              "ExecutableFromEnvironment", "ErrorMessage",
                                              "ErrorCode", nullptr};
constexpr const char* PARAMETER_ATTRIBUTES[] = {"xml:space", "value", "environment", nullptr};
constexpr const char* STREAM_ATTRIBUTES[] = {"offset", "EOL", "xml:space", nullptr};
constexpr const char* VALUE_ATTRIBUTES[] = {"value", nullptr};
constexpr const char* ELAPSED_ATTRIBUTES[] = {"EOF", "offset", "seconds", nullptr};
constexpr const char* THROTTLE_ATTRIBUTES[] = {"ThrottleOnElapsed", nullptr};
constexpr const char* PROCESS_END_ATTRIBUTES[] = {"value", "elapsed", nullptr};
constexpr const char* STARTUP_ATTRIBUTES[] = {"ErrorCode", "elapsed", nullptr};
constexpr const char* REQUEST_ERROR_ATTRIBUTES[] = {"value", "elapsed", "message", nullptr};
constexpr const char* NO_ATTRIBUTES[] = {nullptr};
constexpr const char* OUTPUT_ERROR_ATTRIBUTES[] = {"error", nullptr};
constexpr const char* NOT_RUN_ATTRIBUTES[] = {"name", "WaitsFor", "reason", nullptr};

// Indexed by XmlElement.
constexpr XmlElementInfo ELEMENTS[] = {
    {"BuildLog", 0, true, BUILD_LOG_ATTRIBUTES},
    {"machine", 2, true, MACHINE_ATTRIBUTES},
    {"hop", 4, true, HOP_ATTRIBUTES},
    {"error", 6, true, ERROR_ATTRIBUTES},
    {"job", 2, true, JOB_ATTRIBUTES},
    {"PrefixEnvironment", 4, true, ENVIRONMENT_ATTRIBUTES},
    {"SuffixEnvironment", 4, true, ENVIRONMENT_ATTRIBUTES},
    {"ReplaceEnvironment", 4, true, ENVIRONMENT_ATTRIBUTES},
    {"command", 4, true, COMMAND_ATTRIBUTES},
    {"parameter", 6, true, PARAMETER_ATTRIBUTES},
    {"out", 6, true, STREAM_ATTRIBUTES},
    {"err", 6, true, STREAM_ATTRIBUTES},
    {"InvalidByte", -1, false, VALUE_ATTRIBUTES},
    {"CodePoint", -1, false, VALUE_ATTRIBUTES},
    {"elapsed", -1, false, ELAPSED_ATTRIBUTES},
    {"throttle", -1, false, THROTTLE_ATTRIBUTES},
    {"return", 6, true, PROCESS_END_ATTRIBUTES},
    {"signal", 6, true, PROCESS_END_ATTRIBUTES},
    {"ClockError", 6, true, PROCESS_END_ATTRIBUTES},
    {"ChildCommError", 6, true, PROCESS_END_ATTRIBUTES},
    {"StartupFailed", 6, true, STARTUP_ATTRIBUTES},
    {"ChildRequestError", 6, true, REQUEST_ERROR_ATTRIBUTES},
    {"TerminateFailure", 6, true, REQUEST_ERROR_ATTRIBUTES},
    {"StatusCheckFailure", 6, true, REQUEST_ERROR_ATTRIBUTES},
    {"output", 4, true, NO_ATTRIBUTES},
    {"OutputError", 4, true, OUTPUT_ERROR_ATTRIBUTES},
    {"OutputResetError", 4, false, OUTPUT_ERROR_ATTRIBUTES},
    {"OutputDownloadError", 4, false, OUTPUT_ERROR_ATTRIBUTES},
    {"ClientInputError", 4, true, NO_ATTRIBUTES},
    {"ClientInputErrorMessage", 4, true, NO_ATTRIBUTES},
    {"ClientOutputError", 4, true, NO_ATTRIBUTES},
    {"NotRun", 2, true, NOT_RUN_ATTRIBUTES},
};
// The row count must equal the number of enumerators, so a new enumerator without a row fails to
// compile. The row order still has to follow the enum by hand. Indents nest by twos: BuildLog 0,
// machine/job/NotRun 2, hop/command/output 4, error/parameter/out/err 6.
static_assert(sizeof ELEMENTS / sizeof ELEMENTS[0] == static_cast<size_t>(XmlElement::NOT_RUN) + 1);

// fputs returns EOF on a write error.
bool put(FILE* stream, const char* text) { return std::fputs(text, stream) != EOF; }

// Inline elements have indent -1, and the loop runs zero times for any count below one, so they
// get no leading spaces.
bool indent(FILE* stream, int8_t count) {
  for (int8_t i = 0; i < count; ++i) {
    if (std::fputc(' ', stream) == EOF) return false;
  }
  return true;
}

}  // namespace

// No bounds check: element must be one of the enumerators.
const XmlElementInfo& xml_element_info(XmlElement element) {
  return ELEMENTS[static_cast<size_t>(element)];
}

// For OUT this writes six spaces, then "<qn:out".
bool xml_begin_start_tag(FILE* stream, XmlElement element) {
  const XmlElementInfo& info = xml_element_info(element);
  return indent(stream, info.indent) && put(stream, "<qn:") && put(stream, info.name);
}

// The value is written by length with fwrite, so any bytes go out unchanged. The caller must keep
// quotes and ampersands out of it.
bool xml_attribute(FILE* stream, const char* name, std::string_view value) {
  return put(stream, " ") && put(stream, name) && put(stream, "=\"") &&
         std::fwrite(value.data(), 1, value.size(), stream) == value.size() && put(stream, "\"");
}

bool xml_attribute_escaped(FILE* stream, const char* name, std::string_view value) {
  return put(stream, " ") && put(stream, name) && put(stream, "=\"") &&
         xml_escape_bytes(value, stream) && put(stream, "\"");
}

// InvalidByte has newline false and gives just "/>", so it stays inside the line text; "out" gives
// "/>\n".
bool xml_end_empty(FILE* stream, XmlElement element) {
  return put(stream, "/>") && (!xml_element_info(element).newline || put(stream, "\n"));
}

// With TEXT the stream is left right after ">", ready for inline text.
bool xml_end_start_tag(FILE* stream, XmlContent content) {
  return put(stream, content == XmlContent::ELEMENTS ? ">\n" : ">");
}

// After element content, the closing tag is indented like its start tag. After text it follows the
// text directly, as in "hi</qn:out>\n".
bool xml_closing_tag(FILE* stream, XmlElement element, XmlContent content) {
  const XmlElementInfo& info = xml_element_info(element);
  if (content == XmlContent::ELEMENTS && !indent(stream, info.indent)) return false;
  return put(stream, "</qn:") && put(stream, info.name) && put(stream, ">") &&
         (!info.newline || put(stream, "\n"));
}

}  // namespace quorl
