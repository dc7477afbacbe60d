/*
 * Decodes UTF-8 captions into code points with their byte offsets, so that a mnemonic marker
 * always goes between whole characters. Each caption is first stripped of any old marker and then
 * has its remaining ampersands doubled. assign_mnemonics then searches the result twice, first at
 * word starts and then everywhere, and checks each candidate against a growing list of folded
 * keys. mnemonic_key reads a key back with the same fold, so its results can be passed in as taken
 * keys.
 */
#include "desktop/rules/ui_mnemonics.h"

#include <algorithm>

namespace desktop {

namespace {

struct CodePoint
{
    char32_t value = 0;
    std::size_t offset = 0;
    std::size_t length = 1;
};

// Captions come from our own catalogue, so they are valid UTF-8; a stray byte still counts as
// one character of its own rather than ending the walk.
std::vector<CodePoint> decode(std::string_view text)
{
    std::vector<CodePoint> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone sets the length, and continuation bytes are not checked. A sequence
        // that would run past the end is cut to one byte, so the walk always advances and stays in
        // bounds.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
        if (i + length > text.size()) {
            length = 1;
        }
        // Keeps only the payload bits of the lead byte. For length 2 the mask is 0xFF >> 3 = 0x1F,
        // so C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
        char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        points.push_back({value, i, length});
        i += length;
    }
    return points;
}

bool is_letter_or_digit(char32_t c)
{
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

// Alt+C and Alt+c are one key: compare lower case. Latin-1 and Latin Extended-A (Turkish, French,
// Spanish letters) are enough for the catalogue's languages.
char32_t fold(char32_t c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 'a';
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return c + 0x20;
    }
    if (c == 0x130) { // capital I with dot
        return 'i';
    }
    // Even code points in this block map to the next odd one, so 0x11E becomes 0x11F.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c % 2 == 0) {
        return c + 1;
    }
    return c;
}

std::string escape_ampersands(std::string_view caption)
{
    std::string escaped;
    for (const char c : caption) {
        escaped += c;
        if (c == '&') {
            escaped += '&';
        }
    }
    return escaped;
}

} // namespace

std::string strip_mnemonic(std::string_view caption)
{
    std::string plain;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        // 'Save &As' gives 'Save As' and 'A && B' gives 'A & B'; any other lone '&' is dropped and
        // the character after it is kept.
        if (caption[i] == '&') {
            if (i + 1 < caption.size() && caption[i + 1] == '&') {
                plain += '&';
                ++i;
            } else if (i + 1 == caption.size() || caption[i + 1] == ' ') {
                // "Tags & Notes": an ampersand before a blank marks no key; it is text.
                plain += '&';
            }
            continue;
        }
        plain += caption[i];
    }
    return plain;
}

std::u32string mnemonic_key(std::string_view caption)
{
    // A trailing '&' is never read as a marker. An '&&' pair is skipped whole, so its second half
    // cannot count as one.
    for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != '&') {
            continue;
        }
        if (caption[i + 1] == '&') {
            ++i;
            continue;
        }
        const auto points = decode(caption.substr(i + 1));
        // Only the first code point after the marker is folded, so 'Ex&it' and 'EX&IT' both give
        // 'i'.
        return points.empty() ? std::u32string() : std::u32string(1, fold(points.front().value));
    }
    return {};
}

std::vector<std::string> assign_mnemonics(const std::vector<std::string>& captions,
                                          const std::vector<std::u32string>& taken)
{
    std::vector<char32_t> used;
    for (const auto& key : taken) {
        if (!key.empty()) {
            used.push_back(key.front());
        }
    }
    const auto is_free = [&used](char32_t c) {
        return is_letter_or_digit(c) && std::find(used.begin(), used.end(), fold(c)) == used.end();
    };
    std::vector<std::string> result;
    result.reserve(captions.size());
    for (const std::string& caption : captions) {
        const std::string escaped = escape_ampersands(strip_mnemonic(caption));
        const auto points = decode(escaped);
        const CodePoint* chosen = nullptr;
        // Word starts first: "Sign &In" reads worse than "&Sign In".
        for (std::size_t i = 0; i < points.size() && chosen == nullptr; ++i) {
            // Ampersands and blanks are not letters, so in 'Save As' both 'S' and 'A' start a
            // word.
            const bool word_start = i == 0 || !is_letter_or_digit(points[i - 1].value);
            if (word_start && is_free(points[i].value)) {
                chosen = &points[i];
            }
        }
        for (std::size_t i = 0; i < points.size() && chosen == nullptr; ++i) {
            if (is_free(points[i].value)) {
                chosen = &points[i];
            }
        }
        if (chosen == nullptr) {
            result.push_back(escaped);
            continue;
        }
        // Later captions lose this key: for {'Save', 'Save As'}, the first gets '&Save' and the
        // second, finding 's' used, gets 'Save &As'.
        used.push_back(fold(chosen->value));
        // The offset counts bytes of the escaped text, so the marker lands before a whole
        // multi-byte character. is_free never accepts '&', so the marker never splits an '&&'
        // pair.
        result.push_back(escaped.substr(0, chosen->offset) + "&" + escaped.substr(chosen->offset));
    }
    return result;
}

} // namespace desktop
