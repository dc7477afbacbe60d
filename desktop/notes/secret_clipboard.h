#pragma once

#include "core/secure_memory.h"

#include <string_view>

namespace desktop {

/// How long a copied secret stays on the clipboard.
inline constexpr int SECRET_CLIPBOARD_CLEAR_MS = 30'000;
/// The format by which clipboard managers recognise a password and keep it out of their history.
inline constexpr std::string_view PASSWORD_MANAGER_HINT_FORMAT = "x-kde-passwordManagerHint";

/// Puts `value` (UTF-8) on the clipboard marked as a secret for clipboard managers, and empties
/// the clipboard after `clear_after_ms` unless something else was copied meanwhile: only what
/// this copy put there is taken away. Window thread only.
void copy_secret_to_clipboard(const core::SecureBytes& value, int clear_after_ms = SECRET_CLIPBOARD_CLEAR_MS);

} // namespace desktop
