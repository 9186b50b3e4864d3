/*
 * Pull parser for build-log XML that reads one character at a time through get(). Each next()
 * returns a START, END, TEXT, DONE or MALFORMED event, and leaves the event's data in name_,
 * attributes_ or text_ for the caller. A self-closing tag gives START, then END on the following
 * call through pending_end_. Text stops at '<', which is kept in lookahead_ for the next call.
 * Declarations and "!" markup are skipped, namespace prefixes are dropped from names, and
 * references are decoded.
 */
#include "log/xml_reader.h"

#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

// Longest reference body between '&' and ';' that is accepted.
constexpr size_t MAX_REFERENCE = 12;

bool is_space(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// EOF ends a name too, so reading a name stops at the end of input.
bool ends_name(int c) { return c == EOF || is_space(c) || c == '>' || c == '/' || c == '='; }

// For example, 0xE9 gives 0xC0|3 = C3, then 0x80|0x29 = A9. Callers keep code at or below
// 0x10FFFF.
void append_utf8(std::string* out, unsigned long code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | code >> 6));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | code >> 12));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | code >> 18));
    out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The name without the namespace prefix the build log writes on every element.
void drop_prefix(std::string* name) {
  // Only up to the first colon. This applies to attribute keys too: "xml:space" is stored as
  // "space" and "xmlns:qn" as "qn".
  const size_t colon = name->find(':');
  if (colon != std::string::npos) name->erase(0, colon + 1);
}

}  // namespace

// Linear search that returns the first match; null when the attribute is absent.
const std::string* XmlReader::attribute(const char* name) const {
  for (const auto& [key, value] : attributes_) {
    if (key == name) return &value;
  }
  return nullptr;
}

// On entry *c holds the name's first character; on return it holds the first character after the
// name. A bare prefix such as "qn:" counts as empty and fails.
bool XmlReader::read_name(int* c, std::string* name) {
  name->clear();
  while (!ends_name(*c)) {
    name->push_back(static_cast<char>(*c));
    *c = get();
  }
  drop_prefix(name);
  return !name->empty();
}

// Called after '&' is consumed, and reads through ';'. The result is appended to out, so a failure
// leaves out unchanged.
bool XmlReader::read_reference(std::string* out) {
  char reference[MAX_REFERENCE + 1];
  size_t length = 0;
  for (int c = get(); c != ';'; c = get()) {
    if (c == EOF || length == MAX_REFERENCE) return false;
    reference[length++] = static_cast<char>(c);
  }
  reference[length] = '\0';
  static constexpr std::pair<const char*, char> NAMED[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [name, character] : NAMED) {
    if (std::strcmp(reference, name) == 0) {
      out->push_back(character);
      return true;
    }
  }
  // Numeric form: "#x41" parses "41" as hex and gives 'A'. A lowercase x is needed: "#X41" stops
  // strtoul at 'X' and is refused. Empty digits and code 0 are refused.
  if (reference[0] != '#' || reference[1] == '\0') return false;
  const bool hex = reference[1] == 'x';
  const char* digits = reference + (hex ? 2 : 1);
  char* end = nullptr;
  const unsigned long code = std::strtoul(digits, &end, hex ? 16 : 10);
  if (*digits == '\0' || *end != '\0' || code == 0 || code > 0x10FFFF) return false;
  append_utf8(out, code);
  return true;
}

bool XmlReader::skip_until(const char* end) {
  const size_t length = std::strlen(end);
  size_t matched = 0;
  while (matched < length) {
    const int c = get();
    if (c == EOF) return false;
    if (c == end[matched]) {
      ++matched;
    } else {
      matched = c == end[0] ? 1 : 0;
    }
  }
  return true;
}

// Called after '<' has been consumed.
XmlEvent XmlReader::read_tag() {
  int c = get();
  if (c == '?' || c == '!') {
    // The declaration, or a comment: nothing the reader reports.
    if (!skip_until(c == '?' ? "?>" : ">")) return XmlEvent::MALFORMED;
    // Skipped markup yields no event of its own; the next event is read instead.
    return next();
  }
  if (c == '/') {
    c = get();
    if (!read_name(&c, &name_)) return XmlEvent::MALFORMED;
    while (is_space(c)) c = get();
    return c == '>' ? XmlEvent::END : XmlEvent::MALFORMED;
  }
  if (!read_name(&c, &name_)) return XmlEvent::MALFORMED;
  // Cleared only for start tags; an END leaves the previous tag's attributes in place.
  attributes_.clear();
  for (;;) {
    while (is_space(c)) c = get();
    if (c == '>') return XmlEvent::START;
    if (c == '/') {
      if (get() != '>') return XmlEvent::MALFORMED;
      // A self-closing tag reports START now and END on the next call.
      pending_end_ = true;
      return XmlEvent::START;
    }
    std::string key;
    if (!read_name(&c, &key)) return XmlEvent::MALFORMED;
    while (is_space(c)) c = get();
    if (c != '=') return XmlEvent::MALFORMED;
    c = get();
    while (is_space(c)) c = get();
    const int quote = c;
    if (quote != '"' && quote != '\'') return XmlEvent::MALFORMED;
    std::string value;
    // The other quote character may appear inside the value; '<' is refused.
    for (c = get(); c != quote; c = get()) {
      if (c == EOF || c == '<') return XmlEvent::MALFORMED;
      if (c == '&') {
        if (!read_reference(&value)) return XmlEvent::MALFORMED;
      } else {
        value.push_back(static_cast<char>(c));
      }
    }
    attributes_.emplace_back(std::move(key), std::move(value));
    c = get();
  }
}

XmlEvent XmlReader::next() {
  if (pending_end_) {
    pending_end_ = false;
    return XmlEvent::END;
  }
  text_.clear();
  // A '<' left by a previous text event starts this call.
  int c = lookahead_ != EOF ? lookahead_ : get();
  lookahead_ = EOF;
  if (c == EOF) return XmlEvent::DONE;
  if (c == '<') return read_tag();
  for (; c != EOF && c != '<'; c = get()) {
    if (c == '&') {
      if (!read_reference(&text_)) return XmlEvent::MALFORMED;
    } else {
      text_.push_back(static_cast<char>(c));
    }
  }
  // Holds the '<' (or EOF) so the next call starts the tag from it. Whitespace between tags comes
  // back as its own TEXT event.
  lookahead_ = c;
  return XmlEvent::TEXT;
}

}  // namespace quorl
