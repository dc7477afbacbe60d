#include "cli/printable.h"

#include <cstdio>

namespace cli {

namespace {

void octal(std::string& out, unsigned char byte)
{
    char text[8];
    // Three octal digits always hold a byte (0x1b gives \033), so the five characters and the
    // terminator fit in the buffer.
    std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(byte));
    out += text;
}

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the
// bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t min = 0;
    // The lead byte fixes both the length and the smallest code point that length may encode. A
    // stray continuation byte or a lead of 0xf8 and above falls to the last branch.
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
        return 0;
    }
    if (i + len > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 80 8E gives 0x2, then 0x80, then 0x200E.
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, values past U+10FFFF and UTF-16 surrogates are rejected. For example, C0 80
    // gives 0, which is below 0x80.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return len;
}

bool reorders_text(char32_t cp)
{
    // These are the Unicode bidirectional marks, embeddings, overrides and isolates.
    return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    octal(out, byte);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0 || (cp >= 0x80 && cp < 0xa0)) {
            // Not UTF-8, or a C1 control (0x9b starts an escape sequence on
            // some terminals): every byte escaped.
            const std::size_t n = len == 0 ? 1 : len;
            for (std::size_t k = 0; k < n; ++k) {
                octal(out, static_cast<unsigned char>(text[i + k]));
            }
            i += n;
            continue;
        }
        if (reorders_text(cp)) {
            char escaped[12];
            // Four hex digits always suffice, because the largest value that reaches this point is
            // 0x2069.
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
            out += escaped;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string printable_lines(std::string_view text)
{
    std::string out;
    while (true) {
        const auto end = text.find('\n');
        // Without a newline, end is npos and substr takes the rest. For "a\n" this gives "a", a
        // line break, and then an empty tail.
        out += printable(text.substr(0, end));
        if (end == std::string_view::npos) {
            return out;
        }
        out.push_back('\n');
        text.remove_prefix(end + 1);
    }
}

} // namespace cli
