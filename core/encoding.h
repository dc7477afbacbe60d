#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Bytes = std::vector<std::uint8_t>;

/// Lower-case hexadecimal text of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
/// Bytes of hexadecimal text (either case); empty when the text is not hex.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);

/// Standard base64 (RFC 4648 alphabet, "=" fill, no line breaks).
std::string b64e(std::span<const std::uint8_t> bytes);
/// Decodes base64. Characters outside the alphabet are skipped; a wrong amount
/// of fill throws core::Error("Invalid base64 text").
Bytes b64d(std::string_view text);

/// Length of the UTF-8 sequence starting at text[i] when it is well formed (no overlong forms,
/// no UTF-16 surrogates, nothing above U+10FFFF), else 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string to_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace core
