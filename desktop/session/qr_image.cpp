/*
 * Draws a QR matrix as an 8-bit grayscale picture on a white background, with a four-module quiet
 * zone on every side. Each dark module becomes a module_pixels square of black.
 */
#include "desktop/session/qr_image.h"

#include <QColor>

namespace desktop {

namespace {

constexpr int QUIET_ZONE_MODULES = 4;

} // namespace

QImage qr_image(const core::QrMatrix& matrix, int module_pixels)
{
    // For example, a 21-module matrix gives 21 + 8 = 29 modules, which at 5 pixels each is 145 by
    // 145 pixels.
    const int modules = static_cast<int>(matrix.size) + 2 * QUIET_ZONE_MODULES;
    QImage image(modules * module_pixels, modules * module_pixels, QImage::Format_Grayscale8);
    image.fill(QColor(Qt::white));
    for (std::size_t row = 0; row < matrix.size; ++row) {
        for (std::size_t column = 0; column < matrix.size; ++column) {
            if (!matrix.at(row, column)) {
                continue;
            }
            const int x = (static_cast<int>(column) + QUIET_ZONE_MODULES) * module_pixels;
            const int y = (static_cast<int>(row) + QUIET_ZONE_MODULES) * module_pixels;
            for (int dy = 0; dy < module_pixels; ++dy) {
                auto* line = image.scanLine(y + dy);
                for (int dx = 0; dx < module_pixels; ++dx) {
                    // Grayscale8 stores one byte per pixel, so x + dx indexes the pixel in the
                    // scan line directly, and 0 is black.
                    line[x + dx] = 0;
                }
            }
        }
    }
    return image;
}

} // namespace desktop
