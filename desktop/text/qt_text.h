#pragma once

#include "core/secure_memory.h"
#include "desktop/text/catalogue.h"

#include <QString>

#include <string>
#include <string_view>

namespace desktop {

/// UTF-8 text as a QString.
inline QString to_qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A QString as UTF-8 text.
inline std::string to_std(const QString& text)
{
    return text.toUtf8().toStdString();
}

/// `tr_text` of a catalogue key, as a QString.
inline QString qtr(std::string_view key, std::string_view default_text = {})
{
    return to_qstring(tr_text(key, default_text));
}

/// `tr_tooltip` of an action or field key, as a QString.
inline QString qtip(std::string_view key, std::string_view fallback = {})
{
    return to_qstring(tr_tooltip(key, fallback));
}

/// A password typed into the window (a field or a prompt: vault, file, share or backup password)
/// in its one normalised form (normalize_vault_password), as wiped bytes. Every entry that takes
/// such a password goes through here, so a container written from one entry opens from any other.
[[nodiscard]] core::SecureBytes typed_password(const QString& typed);

/// Wall-clock seconds (fractional) from the injectable clock, the unit of the window's times.
double wall_seconds();

} // namespace desktop
