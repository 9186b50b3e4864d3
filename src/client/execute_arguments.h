// The arguments of one execution of a command: its lines rendered with the values of the
// job's data, the enumeration positions of a command that runs once per combination, and the
// execute request's payload built from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/encoding.h"

namespace quorl {

struct Job;
struct StepCommand;

/// Where the executions of one command stand: for each piece that enumerates, the index of
/// its current value. Reused from command to command; its vectors only grow.
struct CommandExecutions {
  const StepCommand* command = nullptr;
  std::vector<uint32_t> position;   // per piece; meaningful for enumerating pieces
  std::vector<uint32_t> count;      // per piece: how many values its expansion has
  uint32_t outermost = UINT32_MAX;  // the chain's first piece, or UINT32_MAX without one
};

/// Takes up `command` of `job` at its first combination. False when its enumerations yield no
/// execution at all (an enumerated member without values): the command is then done.
[[nodiscard]] bool executions_start(const Job& job, const StepCommand& command,
                                    CommandExecutions* executions);

/// Moves to the next combination, innermost enumeration fastest. False when every
/// combination has been executed.
[[nodiscard]] bool executions_advance(CommandExecutions* executions);

/// How the machine wants its texts.
struct MachineTexts {
  bool wide = false;           // UTF-16LE with two-byte terminators
  std::string_view separator;  // the first path separator, in the machine's encoding
};

enum class ExecuteBuild : uint8_t {
  OK,
  INVALID_PATH,  // an argument expands to a path that cannot be rendered
  NO_VALUE,      // a "required" expansion has no value; `missing` names it
  TOO_LONG,      // the request does not fit in one frame
};

/// The largest payload of one frame.
constexpr uint32_t MAX_FRAME_PAYLOAD = 65527;

/// The rendered arguments of the current combination and the request built from them.
struct ExecuteRequest {
  std::vector<uint8_t> payload;   // opcode, job ID, argument flags, texts
  std::string display;            // executable and parameters joined by blanks, in the
                                  // machine's encoding, for the job's status line
  const char* missing = nullptr;  // the member of a NO_VALUE failure
};

/// Builds the execute payload (opcode 13 first) for the current combination of `executions`
/// into `request`. Every line of the command is one argument (the first the executable); an
/// expansion of a member with several values repeats its argument once per value, the last
/// repeated expansion changing fastest, and a member without values renders its argument no
/// time. A rendering that would be an empty parameter is dropped, since an empty text ends
/// the parameter list in the connection log. Paths are rendered relative to the job's working
/// directory, where the command runs.
[[nodiscard]] ExecuteBuild build_execute_request(const Job& job,
                                                 const CommandExecutions& executions,
                                                 const MachineTexts& machine, uint8_t job_id,
                                                 ExecuteRequest* request);

/// Appends `utf8` to `out` in the machine's encoding.
void append_machine_text(std::string_view utf8, TextEncoding encoding, std::string* out);

}  // namespace quorl
