// The top level of a script: the block that holds every named block.
#pragma once

#include "script/block_frame.h"

namespace quorl {

/// The descriptor of the bottom frame; its context is the Script.
extern const BlockDescriptor TOP_LEVEL_BLOCK;

}  // namespace quorl
