#pragma once

#include "core/qr_code.h"

#include <QImage>

namespace desktop {

/// The QR code as a black-on-white picture: `module_pixels` square pixels per module and a quiet
/// zone of four modules, as scanners expect.
QImage qr_image(const core::QrMatrix& matrix, int module_pixels = 5);

} // namespace desktop
