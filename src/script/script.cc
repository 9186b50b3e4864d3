#include "script/script.h"

#include <cstring>

namespace quorl {

bool script_init(Script* script) {
  script->placeholder = 0;
  return true;
}

void script_release(Script*) {}

bool parse_script(Script*, const SegmentedPath*, const char*, char** error_text) {
  *error_text = strdup("this version of quorl cannot read build scripts yet");
  return false;
}

}  // namespace quorl
