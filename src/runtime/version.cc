#include "runtime/version.h"

// Only this file is compiled with the numbers, so a new version rebuilds one object.
#ifndef QUORL_VERSION_MAJOR
#error "the build defines QUORL_VERSION_MAJOR, QUORL_VERSION_MINOR and QUORL_VERSION_PATCH"
#endif

#define QUORL_STRINGIFY(x) #x
#define QUORL_VERSION_STRING(major, minor, patch) \
  QUORL_STRINGIFY(major) "." QUORL_STRINGIFY(minor) "." QUORL_STRINGIFY(patch)

namespace quorl {

const ReleaseVersion RELEASE_VERSION = {QUORL_VERSION_MAJOR, QUORL_VERSION_MINOR,
                                        QUORL_VERSION_PATCH};

const char RELEASE_VERSION_TEXT[] =
    QUORL_VERSION_STRING(QUORL_VERSION_MAJOR, QUORL_VERSION_MINOR, QUORL_VERSION_PATCH);

}  // namespace quorl
