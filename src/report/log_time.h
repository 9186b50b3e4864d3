// Times and durations as build_log.xml writes them, read back as nanoseconds.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorl {

/// Reads a point in time such as "2024-03-05T14:07:09.25+01:00" (the fraction and the zone
/// offset may be missing) into nanoseconds since the epoch. False when the text is not such a
/// time.
[[nodiscard]] bool parse_log_time(std::string_view text, int64_t* nanoseconds);

/// Reads a duration such as "3.0", "2.5" or "0.000000001" into nanoseconds. False when the
/// text is not a duration.
[[nodiscard]] bool parse_log_duration(std::string_view text, int64_t* nanoseconds);

}  // namespace quorl
