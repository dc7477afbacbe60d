#pragma once

// Which settings the command line may write, and what each one accepts.

#include <string>
#include <string_view>

namespace cli {

/**
 * Throws cli::UsageError when `key` is not a setting the owner writes (an
 * unknown or misspelt key, or one the program keeps for itself), or when
 * `value` is not of the setting's kind: a flag is "0" or "1", a number is a
 * whole number within the setting's bounds, an address has one "@", and so
 * on. The message names the key and what it accepts.
 */
void check_config_value(std::string_view key, std::string_view value);

/// Throws cli::UsageError when `key` is not a setting at all.
void check_config_key(std::string_view key);

} // namespace cli
