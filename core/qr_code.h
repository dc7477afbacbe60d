#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

/// A QR code as a square of modules, row by row; true is a dark module. The quiet zone around
/// the symbol is not part of it.
struct QrMatrix
{
    std::size_t size = 0;
    std::vector<bool> dark;

    bool at(std::size_t row, std::size_t column) const { return dark[row * size + column]; }
};

/**
 * Encodes `text` as 8-bit data at error-correction level M in the smallest version that holds
 * it. Throws core::Error when it does not fit a QR code at all.
 *
 * WARNING: the text of an enrolment URI holds a secret; the encoder's own buffers are wiped
 * before they are released, the returned matrix is the caller's to drop.
 */
QrMatrix encode_qr(std::string_view text);

/// The symbol for a terminal: two module rows per line in Unicode half blocks, dark modules as
/// the terminal's foreground, with a quiet zone of `quiet_zone` modules on every side. Lines
/// end with "\n".
std::string render_qr_half_blocks(const QrMatrix& matrix, std::size_t quiet_zone = 2);

} // namespace core
