/*
 * Converts a typed QString into the single normalised password form as secure bytes, overwriting
 * the UTF-8 and normalised copies along the way. It also reads the injectable clock as fractional
 * seconds since its epoch.
 */
#include "desktop/text/qt_text.h"

#include "core/clock.h"
#include "desktop/rules/ui_auth.h"

#include <chrono>

namespace desktop {

core::SecureBytes typed_password(const QString& typed)
{
    QByteArray bytes = typed.toUtf8();
    std::string normalized = normalize_vault_password(std::string_view(bytes.constData(), bytes.size()));
    bytes.fill('\0');
    core::SecureBytes out(normalized.begin(), normalized.end());
    core::wipe(normalized);
    return out;
}

double wall_seconds()
{
    return std::chrono::duration<double>(core::now().time_since_epoch()).count();
}

} // namespace desktop
