#pragma once

#include "store/sqlite.h"

#include <optional>
#include <string>
#include <string_view>

namespace store {

/// The stored value of a setting, or `default_value` when the key has no row.
/// A row holding the empty text yields the empty text, not the default.
/// Secret-bearing keys come back as their plain value; a sealed value that can
/// no longer be opened reads as unset (the default), with one warning per key.
std::string get_config(std::string_view key, std::string_view default_value = {});

/// Inserts or replaces a setting (updated_at = now). Unless the key is the
/// signature row itself, the settings signature is refreshed on the same
/// connection, so value and signature are committed together. Secret-bearing
/// keys are sealed first; with no secret store to hold the sealing key the
/// write fails with store::Error rather than store the value in the clear.
/// Throws store::SecretStoreNotAnswering, changing nothing, when the secret
/// store did not answer for the sealing key or the signing secret.
void set_config(std::string_view key, std::string_view value);

namespace detail {

/// The raw row value on an open connection (no unsealing), or nullopt.
std::optional<std::string> read_config_row(Connection& conn, std::string_view key);
/// Upserts the raw row value on an open connection (no sealing, no re-signing).
void write_config_row(Connection& conn, std::string_view key, std::string_view value);

} // namespace detail

} // namespace store
