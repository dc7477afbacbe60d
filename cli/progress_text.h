#pragma once

// The progress line drawn on a terminal while a file is encrypted or decrypted.

#include "engine/progress.h"

#include <cstdint>
#include <string>

namespace cli {

/// "0:00:07", "1:02:03": hours (unbounded), minutes and seconds.
std::string format_duration(std::uint64_t seconds);

/// "512 B", "1.5 KiB", "28.6 MiB", "2.0 GiB" (binary units, one decimal).
std::string format_bytes(std::uint64_t bytes);

/// "Encrypting  42%  12.0 MiB / 28.6 MiB  120.5 MiB/s  ETA 0:00:03"; the ETA
/// reads "--:--:--" until a speed is known, and the last line has none.
std::string format_progress_line(const engine::ProgressUpdate& update);

} // namespace cli
