#include "core/qr_code.h"

#include "core/errors.h"

#include <openssl/crypto.h>

#include <qrencode.h>

#include <memory>

namespace core {

namespace {

struct QrCodeDeleter
{
    void operator()(QRcode* code) const
    {
        // The modules spell out the encoded secret as surely as its text does.
        OPENSSL_cleanse(code->data,
                        static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
        QRcode_free(code);
    }
};

} // namespace

QrMatrix encode_qr(std::string_view text)
{
    if (text.empty()) {
        throw Error("Nothing to encode in a QR code");
    }
    // The 8-bit encoder takes a length, so the text needs no terminating NUL of its own.
    const std::unique_ptr<QRcode, QrCodeDeleter> code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        throw Error("The text is too long for a QR code");
    }
    QrMatrix matrix;
    matrix.size = static_cast<std::size_t>(code->width);
    matrix.dark.resize(matrix.size * matrix.size);
    for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
        // Bit 0 of each byte is the module's colour; the other bits describe its role.
        matrix.dark[i] = (code->data[i] & 1U) != 0;
    }
    return matrix;
}

std::string render_qr_half_blocks(const QrMatrix& matrix, std::size_t quiet_zone)
{
    const std::size_t side = matrix.size + 2 * quiet_zone;
    const auto dark = [&](std::size_t row, std::size_t column) {
        if (row < quiet_zone || column < quiet_zone || row >= quiet_zone + matrix.size ||
            column >= quiet_zone + matrix.size) {
            return false;
        }
        return matrix.at(row - quiet_zone, column - quiet_zone);
    };
    std::string out;
    for (std::size_t row = 0; row < side; row += 2) {
        for (std::size_t column = 0; column < side; ++column) {
            const bool top = dark(row, column);
            const bool bottom = row + 1 < side && dark(row + 1, column);
            if (top && bottom) {
                out += "\u2588"; // full block
            } else if (top) {
                out += "\u2580"; // upper half block
            } else if (bottom) {
                out += "\u2584"; // lower half block
            } else {
                out += ' ';
            }
        }
        out += '\n';
    }
    return out;
}

} // namespace core
