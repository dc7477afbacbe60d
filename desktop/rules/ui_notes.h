#pragma once

// The encoding of short secrets (notes, stored passwords) kept in the store, and the texts of the
// two dialogs that list them. No widget: the window hands in the key and the rows.

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// What a record shows when its value does not open.
inline constexpr std::string_view UNAVAILABLE_SECRET = "[unavailable]";
/// What a record shows in place of its value until the owner reveals it; the same length for
/// every value, so the list does not tell how long a secret is.
inline constexpr std::string_view MASKED_SECRET = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

/// Seals `plain` under the 32-byte `key` with AES-256-GCM, a fresh random 12-byte nonce and no
/// associated data. Returns the URL-safe base64 text ("-" and "_", "=" fill kept) of nonce,
/// ciphertext and tag. Throws core::Error for a key of the wrong size.
std::string seal_small_secret(core::ByteView key, std::string_view plain);

/// Opens a text made by seal_small_secret. Throws core::Error for a text that is not URL-safe
/// base64 or is too short, and core::AuthenticationError when the tag does not verify (another
/// key, an altered value). Invalid UTF-8 sequences of the plaintext are dropped.
[[nodiscard]] core::SecureBytes open_small_secret(core::ByteView key, std::string_view stored);

/// URL-safe base64 of RFC 4648 with "=" fill.
std::string url_safe_b64_encode(core::ByteView bytes);
/// Decodes URL-safe base64; any character outside that alphabet (the standard "+" and "/"
/// included) or wrong fill throws core::Error rather than being skipped.
core::Bytes url_safe_b64_decode(std::string_view text);

/// One record of a secret list: its heading fields and its opened value (or nothing).
struct SecretListEntry
{
    /// The fields of the heading line, joined by " | ".
    std::vector<std::string> heading;
    /// The value as opened; ignored when `available` is false.
    core::SecureBytes value;
    bool available = false;
};

} // namespace desktop
