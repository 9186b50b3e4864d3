#include "text/encoding.h"

#include "text/format.h"

namespace quorl {

std::string utf16le_to_utf8(std::string_view units) {
  std::string out;
  out.reserve(units.size() / 2);
  for (size_t i = 0; i + 1 < units.size();) {
    DecodedUnits decoded = utf16_decode_pair(le16_at(units, i), le16_at(units, i + 2));
    char bytes[4];
    out.append(bytes, utf8_encode(decoded.code_point, bytes));
    i += 2 * decoded.units;
  }
  return out;
}

}  // namespace quorl
