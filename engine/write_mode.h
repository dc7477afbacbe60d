#pragma once

// The choice between overwriting a file where it lies and writing a new file
// beside it, as callers make it and as the owner's setting makes it.

#include <string_view>

namespace engine {

/// How a file is turned into a container or back where it lies.
enum class WriteMode {
    /// As the setting "overwrite_in_place" says: overwrite unless it is "0".
    Setting,
    /// Overwrite the file where it lies when the file and its file system
    /// allow it; otherwise write a new file beside it, as Copy does.
    Overwrite,
    /// Write a new file beside the old one and rename it over it.
    Copy,
};

/// The settings key that turns overwriting in place off ("0") or on (anything else).
inline constexpr std::string_view OVERWRITE_IN_PLACE_KEY = "overwrite_in_place";

/// Whether `mode` asks for overwriting, reading the setting for WriteMode::Setting.
bool wants_overwrite(WriteMode mode);

} // namespace engine
