/*
 * Wide request texts become UTF-8, refusing bad UTF-16LE; other texts are copied unchanged.
 */
#include "server/wire.h"

namespace quorl {

bool request_text(std::string_view raw, TextEncoding encoding, std::string* out) {
  if (encoding == TextEncoding::UTF16LE) return utf16le_to_utf8(raw, BadUtf16::REFUSE, out);
  out->assign(raw);
  return true;
}

}  // namespace quorl
