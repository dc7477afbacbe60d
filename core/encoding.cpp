/*
 * Converts bytes to and from lower-case hex and standard base64, and checks single UTF-8
 * sequences. Decoding goes through lookup helpers: hex_value for each hex digit and B64_TABLE,
 * built at compile time from B64_ALPHABET, for base64. from_hex reports bad input by returning
 * nullopt, while b64d throws core::Error for misplaced or wrong fill and silently skips any other
 * character outside the alphabet. utf8_sequence_length holds no state and looks only at the bytes
 * of one sequence.
 */
#include "core/encoding.h"

#include "core/errors.h"

#include <array>

namespace core {
namespace {

// Indexed by a 4-bit value, so each byte yields two characters, high nibble first.
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
// The position of each character is the 6-bit value it encodes; B64_TABLE inverts this.
constexpr std::string_view B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both cases; -1 marks a character that is not a hex digit, and from_hex tests for it.
int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Every byte outside the alphabet maps to -1, "=" included; b64d handles "=" before it looks
// anything up, and skips the other -1 bytes.
constexpr std::array<int, 256> make_b64_table()
{
    std::array<int, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (std::size_t i = 0; i < B64_ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(B64_ALPHABET[i])] = static_cast<int>(i);
    }
    return table;
}
constexpr auto B64_TABLE = make_b64_table();

} // namespace

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(HEX_DIGITS[b >> 4]);
        out.push_back(HEX_DIGITS[b & 0x0f]);
    }
    return out;
}

// Odd length or any non-hex pair gives nullopt, while empty text gives an empty vector. Example:
// "0A" gives hi 0 and lo 10, so one byte 0x0A.
std::optional<Bytes> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::string b64e(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // Rounds up to whole 4-character groups: 5 bytes reserve (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(B64_ALPHABET[(v >> 18) & 63]);
        out.push_back(B64_ALPHABET[(v >> 12) & 63]);
        out.push_back(B64_ALPHABET[(v >> 6) & 63]);
        out.push_back(B64_ALPHABET[v & 63]);
    }
    // One or two bytes are left over and are padded with zero bits. Example: "Ma" gives v =
    // 0x4D6100, whose 6-bit groups 19, 22 and 4 write "TWE" and then "=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(B64_ALPHABET[(v >> 18) & 63]);
        out.push_back(B64_ALPHABET[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(B64_ALPHABET[(v >> 18) & 63]);
        out.push_back(B64_ALPHABET[(v >> 12) & 63]);
        out.push_back(B64_ALPHABET[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

Bytes b64d(std::string_view text)
{
    // Lenient about stray characters (line breaks, blanks), strict about fill:
    // a wrong amount of "=" means the text was cut or spliced.
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t quantum = 0;
    std::size_t pad = 0;
    for (const char c : text) {
        if (c == '=') {
            // Fill may stand only at the third or fourth place of a group. It also advances
            // quantum, so the length check below counts it.
            if (quantum % 4 < 2) {
                throw Error("Invalid base64 text");
            }
            ++pad;
            ++quantum;
            continue;
        }
        const int v = B64_TABLE[static_cast<unsigned char>(c)];
        if (v < 0) {
            continue;
        }
        // No data character may follow fill, so "=" can only close the last group, and at most two
        // of them can appear.
        if (pad > 0) {
            throw Error("Invalid base64 text");
        }
        // Each character adds 6 bits. Once 8 or more are held, the top 8 of them become a byte.
        // Only the low bits of acc are ever read, and the 2 or 4 bits left at the end are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++quantum;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // Data and fill must make whole groups of four: "TWE" without its "=" throws.
    if (quantum % 4 != 0) {
        throw Error("Invalid base64 text");
    }
    if (pad > 0) {
        // Two data characters take "==", three take "=": anything else is malformed.
        const std::size_t data_in_last = 4 - pad;
        if (!((data_in_last == 2 && pad == 2) || (data_in_last == 3 && pad == 1))) {
            throw Error("Invalid base64 text");
        }
    }
    return out;
}

// i must be below text.size(), since the lead byte is read without a check.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms, and F5 and above lie beyond U+10FFFF. Stray
    // continuation bytes fall to the else branch too.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // No overlong forms and no UTF-16 surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // No overlong forms and nothing beyond U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace core
