#pragma once

#include "core/json_text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

/// Named fields of one log record, in the caller's order.
using LogFields = std::vector<std::pair<std::string, core::Json>>;

/// "logs/tarnwick.jsonl" in the data folder; the folder is created.
std::filesystem::path get_log_path();

/// Opens the log writer once per process; later calls reuse it. The writer
/// follows the data folder, so a store moved by SECURE_DB_PATH gets its own log.
void setup_structured_logging();

/// Appends one JSON line: "ts" and "event" first, then the fields, written with
/// ", " and ": " and ASCII only. Thread-safe: whole lines under one lock.
/// Never throws; a record that cannot be written is reported on stderr.
/// WARNING: never pass keys, passwords, codes or plaintext as fields.
void log_event(std::string_view event, const LogFields& fields = {}) noexcept;

/// The serialised record without the line end (for tests and the crash path).
std::string format_log_record(std::string_view timestamp, std::string_view event, const LogFields& fields);

/// The last `limit` lines of the log (at least one), oldest first; empty when
/// there is no log. Bytes that are not valid UTF-8 are dropped.
std::vector<std::string> tail_logs(int limit = 200);

} // namespace platform
