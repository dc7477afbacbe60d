/*
 * Turns short secrets into storable text and back. seal_small_secret encrypts under the caller's
 * key with a fresh random nonce, puts the nonce in front and encodes the whole in URL-safe base64;
 * open_small_secret undoes each step in reverse. The URL-safe codec wraps the shared standard
 * codec and swaps the two characters that differ.
 */
#include "desktop/rules/ui_notes.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "core/random.h"

namespace desktop {

namespace {

// The 64 characters in value order, so a character's index is its base64 value.
constexpr std::string_view URL_SAFE_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int url_safe_value(char c)
{
    const std::size_t at = URL_SAFE_ALPHABET.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void append(core::SecureBytes& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

std::string url_safe_b64_encode(core::ByteView bytes)
{
    std::string text = core::b64e(bytes);
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

core::Bytes url_safe_b64_decode(std::string_view text)
{
    // The shared decoder skips characters it does not know, so "-" and "_" would silently vanish
    // and a value would decode to other bytes; every character is checked and translated here.
    if (text.size() % 4 != 0) {
        throw core::Error("Invalid stored secret");
    }
    std::string standard(text);
    for (std::size_t i = 0; i < standard.size(); ++i) {
        char& c = standard[i];
        if (c == '=') {
            // '=' is accepted only in the last two positions; for a length of 8 those are indexes
            // 6 and 7.
            if (i + 2 < standard.size()) {
                throw core::Error("Invalid stored secret");
            }
            continue;
        }
        if (url_safe_value(c) < 0) {
            throw core::Error("Invalid stored secret");
        }
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    return core::b64d(standard);
}

std::string seal_small_secret(core::ByteView key, std::string_view plain)
{
    const core::Bytes nonce = core::random_bytes(core::NONCE_LEN);
    const core::Bytes sealed = core::aead_seal(core::Aead::Aes256Gcm, key, nonce, core::as_bytes(plain));
    core::Bytes joined(nonce);
    joined.insert(joined.end(), sealed.begin(), sealed.end());
    return url_safe_b64_encode(joined);
}

core::SecureBytes open_small_secret(core::ByteView key, std::string_view stored)
{
    const core::Bytes raw = url_safe_b64_decode(stored);
    // Anything shorter than nonce plus tag cannot hold a sealed value; an empty plaintext still
    // seals to exactly that size.
    if (raw.size() < core::NONCE_LEN + core::TAG_LEN) {
        throw core::Error("Invalid stored secret");
    }
    const core::ByteView all(raw);
    const core::SecureBytes plain =
        core::aead_open(core::Aead::Aes256Gcm, key, all.first(core::NONCE_LEN), all.subspan(core::NONCE_LEN));
    const std::string_view text = core::as_text(plain);
    core::SecureBytes clean;
    clean.reserve(plain.size());
    // A byte that starts no valid sequence is skipped on its own and the walk resumes at the next
    // byte, so the rest of the text survives.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = core::utf8_sequence_length(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        append(clean, text.substr(i, length));
        i += length;
    }
    return clean;
}

} // namespace desktop
