// Spelling of build-log elements: names, indentation, attribute order and line breaks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace quorl {

/// Every element of the build log.
enum class XmlElement : uint8_t {
  BUILD_LOG, MACHINE, HOP, ERROR, JOB, PREFIX_ENVIRONMENT, SUFFIX_ENVIRONMENT,
  REPLACE_ENVIRONMENT, COMMAND, PARAMETER, OUT, ERR, INVALID_BYTE, CODE_POINT, ELAPSED,
  THROTTLE, RETURN, SIGNAL, CLOCK_ERROR, CHILD_COMM_ERROR, STARTUP_FAILED,
  CHILD_REQUEST_ERROR, TERMINATE_FAILURE, STATUS_CHECK_FAILURE, OUTPUT, OUTPUT_ERROR,
  OUTPUT_RESET_ERROR, OUTPUT_DOWNLOAD_ERROR, CLIENT_INPUT_ERROR, CLIENT_INPUT_ERROR_MESSAGE,
  CLIENT_OUTPUT_ERROR, NOT_RUN
};

/// How an element is laid out.
struct XmlElementInfo {
  const char* name;
  int8_t indent;       // spaces before the tag; -1 for inline elements
  bool newline;        // a newline follows the element
  const char* const* attributes;  // attribute names in the order they are written, null-ended
};

/// The layout of `element`.
const XmlElementInfo& xml_element_info(XmlElement element);

/// What stands between the start and the closing tag.
enum class XmlContent { TEXT, ELEMENTS };

/// Writes the indentation, "<qn:" and the name; attributes follow, then one of the ends below.
[[nodiscard]] bool xml_begin_start_tag(FILE* stream, XmlElement element);
/// Writes ` name="value"` with the value as it stands (a fixed text of the program).
[[nodiscard]] bool xml_attribute(FILE* stream, const char* name, std::string_view value);
/// Writes ` name="value"` with the value escaped (a text from a log, a script or a message).
[[nodiscard]] bool xml_attribute_escaped(FILE* stream, const char* name, std::string_view value);
/// Ends an empty element: "/>", and a newline unless the element is inline or has none.
[[nodiscard]] bool xml_end_empty(FILE* stream, XmlElement element);
/// Ends a start tag with ">", and a newline when the content is elements.
[[nodiscard]] bool xml_end_start_tag(FILE* stream, XmlContent content);
/// Writes the closing tag: on its own indented line after element content, directly after
/// text content; then a newline unless the element has none.
[[nodiscard]] bool xml_closing_tag(FILE* stream, XmlElement element, XmlContent content);

}  // namespace quorl
