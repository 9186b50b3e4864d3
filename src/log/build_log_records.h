// The conversion of one connection log's records into machine elements and job logs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "log/connection_log_set.h"
#include "log/job_log.h"
#include "log/log_record.h"
#include "text/format.h"

namespace quorl {

/// What the conversion of one entry works on.
struct EntryConversion {
  ConnectionLogSet* set = nullptr;
  ConnectionLogEntry* entry = nullptr;
  FILE* out = nullptr;  // the build log
  std::string connection_name;  // from the log's header
  uint32_t path_id = 0;
  bool hop_has_version = false;  // the open hop start tag carries version attributes
  /// The entry's started jobs, in the order their starts were read.
  std::vector<LoggedJob*> started;
};

/// Converts one record. False after posting why; the generation stops then.
[[nodiscard]] bool convert_record(EntryConversion* conversion, const LogRecord& record);
/// Ends the machine element and closes every job of the entry that the log left open.
[[nodiscard]] bool finish_entry(EntryConversion* conversion);

/// Writes ` name="value"` with the value rendered by `arg`.
[[nodiscard]] bool xml_attribute_value(FILE* stream, const char* name, FormatArg arg);

}  // namespace quorl
