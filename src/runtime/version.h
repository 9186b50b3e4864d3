// The version of quorl and quorld: one number for both programs, set by the build.
#pragma once

#include <cstdint>

namespace quorl {

/// The release's numbers, as quorld answers them in the version exchange.
struct ReleaseVersion {
  uint16_t major;
  uint16_t minor;
  uint16_t patch;
};

/// The project's version, for example {0, 1, 0}.
extern const ReleaseVersion RELEASE_VERSION;

/// The same version as text, for example "0.1.0".
extern const char RELEASE_VERSION_TEXT[];

}  // namespace quorl
