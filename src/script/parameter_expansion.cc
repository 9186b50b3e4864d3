#include "script/parameter_expansion.h"

#include "script/block_frame.h"

namespace quorl {
namespace {

bool refuse(Tokenizer* t) { return refuse_content(t, "Command"); }

}  // namespace

bool expansion_options(Tokenizer* t) { return refuse(t); }
bool expansion_next_option(Tokenizer* t) { return refuse(t); }
bool expansion_option_base_name(Tokenizer* t) { return refuse(t); }
bool expansion_option_directory_name(Tokenizer* t) { return refuse(t); }
bool expansion_option_enumerate(Tokenizer* t) { return refuse(t); }
bool expansion_option_enumerate_within(Tokenizer* t) { return refuse(t); }
bool expansion_option_enumerate_along(Tokenizer* t) { return refuse(t); }
bool expansion_option_environment(Tokenizer* t) { return refuse(t); }
bool expansion_option_file_name(Tokenizer* t) { return refuse(t); }
bool expansion_option_required(Tokenizer* t) { return refuse(t); }

}  // namespace quorl
