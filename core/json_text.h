#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::ordered_json;

/// How a JSON value is written. Several stored and signed texts must match a
/// fixed byte layout, so separators, member order and escaping are explicit.
struct JsonStyle
{
    std::string_view item_separator = ", ";
    std::string_view key_separator = ": ";
    /// Members sorted by key (code point order); otherwise kept in insertion order.
    bool sort_keys = false;
    /// Negative: one line. Otherwise each member on its own line, indented by
    /// this many blanks per level, each line but the last ending in ",".
    int indent = -1;
    /// Everything outside printable ASCII (space to "~") as lower-case \u escapes,
    /// characters beyond the basic plane as surrogate pairs.
    bool ensure_ascii = true;
};

/// One line, ", " and ": ", ASCII only.
inline constexpr JsonStyle JSON_SPACED{};
/// One line, "," and ":", ASCII only.
inline constexpr JsonStyle JSON_COMPACT{",", ":", false, -1, true};
/// As JSON_COMPACT with members sorted by key.
inline constexpr JsonStyle JSON_COMPACT_SORTED{",", ":", true, -1, true};

/// Writes the value. Strings are read as UTF-8; a byte that is not valid UTF-8
/// becomes U+FFFD, so the output is always valid JSON.
std::string dump_json(const Json& value, const JsonStyle& style = JSON_SPACED);

/// Deepest nesting of arrays and objects parse_json accepts by default.
inline constexpr int MAX_JSON_DEPTH = 64;
/// Parses JSON text; throws core::Error("Invalid JSON: ...") for text that is not one whole JSON value: a raw
/// NUL byte anywhere, nesting deeper than `max_depth`, or what the parser refuses.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

} // namespace core
