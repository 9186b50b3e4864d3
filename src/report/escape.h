// Texts from a build log made safe for the page and the trace: every byte of them may come from
// a build machine, so none reaches a script, a tag or an attribute as markup.
#pragma once

#include <string>
#include <string_view>

namespace quorl {

/// Appends `text` (UTF-8) as a JSON string literal with its quotes. The literal is pure ASCII:
/// everything outside printable ASCII, and '<', '>', '&', '\'' too, is a \u escape, so that it
/// can stand inside an HTML script element and its byte offsets are the page's character
/// offsets. Bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string* out, std::string_view text);

/// Appends `text` as the inside of a JSON string literal, escaped as `append_json_string` does:
/// for a literal written in pieces.
void append_json_chars(std::string* out, std::string_view text);

/// Appends `text` as HTML character data or a quoted attribute value: '&', '<', '>', '"' and
/// '\'' as character references; control characters other than tab and newline as U+FFFD.
void append_html_text(std::string* out, std::string_view text);

/// `text` as append_html_text writes it.
std::string html(std::string_view text);
/// `text` as a JSON string literal, as append_json_string writes it.
std::string json(std::string_view text);

}  // namespace quorl
