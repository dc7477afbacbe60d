/*
 * Writes nlohmann ordered_json values as text under an explicit JsonStyle, and parses text back
 * into them. dump_json walks the value recursively through append_value, which hands strings to
 * append_quoted. append_quoted decodes UTF-8 with next_code_point, so malformed bytes come out as
 * U+FFFD. parse_json first runs check_shape over the raw text to refuse NUL bytes and excess
 * nesting, and only then calls the library parser. It rewrites any parser exception as a
 * core::Error with a sanitised reason.
 */
#include "core/json_text.h"

#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace core {
namespace {

// Decodes one UTF-8 sequence at text[i]; malformed input yields U+FFFD and
// consumes one byte, so a damaged string never breaks the output.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    // Example: "\xC3\xA9" has len 2 and cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9. The overlong
    // "\xC0\x80" decodes to 0, below min 0x80, and so becomes U+FFFD.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
        len = 2;
        cp = b0 & 0x1f;
        min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3;
        cp = b0 & 0x0f;
        min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xfffd;
    }
    if (i + len > text.size()) {
        ++i;
        return 0xfffd;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates; each failure path
    // consumes one byte.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += len;
    return cp;
}

void append_u_escape(std::string& out, unsigned value)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out.append(buf);
}

// cp is always a valid scalar value here, because next_code_point never returns a surrogate or a
// value above U+10FFFF.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

void append_quoted(std::string& out, std::string_view text, bool ensure_ascii)
{
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        // A continue inside the switch resumes the while loop, which skips the generic branches
        // below for the seven short escapes.
        switch (cp) {
        case '"':
            out.append("\\\"");
            continue;
        case '\\':
            out.append("\\\\");
            continue;
        case '\n':
            out.append("\\n");
            continue;
        case '\r':
            out.append("\\r");
            continue;
        case '\t':
            out.append("\\t");
            continue;
        case '\b':
            out.append("\\b");
            continue;
        case '\f':
            out.append("\\f");
            continue;
        default:
            break;
        }
        if (cp < 0x20) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else if (!ensure_ascii || cp < 0x7f) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xd800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
        }
    }
    out.push_back('"');
}

void append_float(std::string& out, double value)
{
    // Only NaN compares unequal to itself. The three non-finite values are written as bare words.
    if (value != value) {
        out.append("NaN");
        return;
    }
    if (value == std::numeric_limits<double>::infinity()) {
        out.append("Infinity");
        return;
    }
    if (value == -std::numeric_limits<double>::infinity()) {
        out.append("-Infinity");
        return;
    }
    char buf[64];
    // to_chars with no format gives the shortest text that reads back as the same double. ".0"
    // marks an integral value as a float: 2.0 gives "2", which becomes "2.0", while "1e+20" keeps
    // its exponent.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    if (text.find_first_of(".e") == std::string::npos) {
        text.append(".0");
    }
    out.append(text);
}

// An indent of 0 still breaks lines, but it adds no blanks.
void append_newline(std::string& out, const JsonStyle& style, int depth)
{
    out.push_back('\n');
    out.append(static_cast<std::size_t>(style.indent * depth), ' ');
}

void append_value(std::string& out, const Json& value, const JsonStyle& style, int depth)
{
    switch (value.type()) {
    // Discarded values and binary values have no JSON text, so both are written as null.
    case Json::value_t::null:
    case Json::value_t::discarded:
        out.append("null");
        return;
    case Json::value_t::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        return;
    case Json::value_t::number_integer:
        out.append(std::to_string(value.get<std::int64_t>()));
        return;
    case Json::value_t::number_unsigned:
        out.append(std::to_string(value.get<std::uint64_t>()));
        return;
    case Json::value_t::number_float:
        append_float(out, value.get<double>());
        return;
    case Json::value_t::string:
        append_quoted(out, value.get_ref<const std::string&>(), style.ensure_ascii);
        return;
    case Json::value_t::binary:
        out.append("null");
        return;
    case Json::value_t::array: {
        if (value.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                // Indented output puts "," plus a line break between items, ignoring
                // item_separator; key_separator still applies in objects.
                out.append(style.indent >= 0 ? std::string_view(",") : style.item_separator);
            }
            if (style.indent >= 0) {
                append_newline(out, style, depth + 1);
            }
            append_value(out, item, style, depth + 1);
            first = false;
        }
        if (style.indent >= 0) {
            append_newline(out, style, depth);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        if (value.empty()) {
            out.append("{}");
            return;
        }
        // Pointers let the members be sorted without copying them. Keys compare as std::string
        // bytes, and for UTF-8 that is the same as code point order.
        std::vector<const std::pair<const std::string, Json>*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
            members.push_back(&member);
        }
        if (style.sort_keys) {
            std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return a->first < b->first;
            });
        }
        out.push_back('{');
        bool first = true;
        for (const auto* member : members) {
            if (!first) {
                out.append(style.indent >= 0 ? std::string_view(",") : style.item_separator);
            }
            if (style.indent >= 0) {
                append_newline(out, style, depth + 1);
            }
            append_quoted(out, member->first, style.ensure_ascii);
            out.append(style.key_separator);
            append_value(out, member->second, style, depth + 1);
            first = false;
        }
        if (style.indent >= 0) {
            append_newline(out, style, depth);
        }
        out.push_back('}');
        return;
    }
    }
}

} // namespace

std::string dump_json(const Json& value, const JsonStyle& style)
{
    std::string out;
    append_value(out, value, style, 0);
    return out;
}

namespace {

// The parser and everything that walks a parsed value recurse once per
// level; a value nested deeper than anything the program writes is refused
// before any of them runs, so no input can exhaust the stack.
void check_shape(std::string_view text, int max_depth)
{
    // Counts brackets outside strings only. A backslash escapes the next character, so the quote
    // in "\"" does not end the string.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0') {
            // JSON has no raw NUL; a parser that stops there would accept
            // whatever follows it unread.
            throw Error("Invalid JSON: a NUL byte in the text");
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Refuses a text as soon as the count passes max_depth, so with 64 a nesting of 64
            // levels passes and 65 is refused.
            if (++depth > max_depth) {
                throw Error("Invalid JSON: nested deeper than " + std::to_string(max_depth) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

namespace {

// The parser's message without its tag and without the bytes it last read,
// which come from the input and may be anything: one printable ASCII line.
std::string parser_reason(std::string_view message)
{
    // Drops a leading bracketed tag up to and including its "] ".
    if (message.substr(0, 1) == "[") {
        if (const auto end = message.find("] "); end != std::string_view::npos) {
            message.remove_prefix(end + 2);
        }
    }
    // Everything from "; last read" on echoes input bytes, so it is cut.
    if (const auto last = message.find("; last read"); last != std::string_view::npos) {
        message = message.substr(0, last);
    }
    std::string out;
    for (const char c : message) {
        const auto b = static_cast<unsigned char>(c);
        // Any byte outside space to "~" becomes "?", which keeps the message on one printable
        // line.
        out.push_back(b >= 0x20 && b < 0x7f ? c : '?');
    }
    return out;
}

} // namespace

Json parse_json(std::string_view text, int max_depth)
{
    // The shape check must run first: the library parser is reached only by text within the depth
    // limit and free of NUL.
    check_shape(text, max_depth);
    try {
        // The library refuses trailing content after the value, so the text must hold exactly one
        // value.
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw Error("Invalid JSON: " + parser_reason(e.what()));
    }
}

} // namespace core
