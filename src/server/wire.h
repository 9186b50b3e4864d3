// The texts of quorld's requests: UTF-16LE from a wide client, UTF-8 otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/encoding.h"

namespace quorl {

/// A text of a request as UTF-8: unchanged when narrow, converted when wide. False when a wide
/// text is not valid UTF-16LE or a narrow one holds no valid bytes (it never does: any byte
/// other than 0 is accepted).
[[nodiscard]] bool request_text(std::string_view raw, TextEncoding encoding, std::string* out);

}  // namespace quorl
