#pragma once

// Rules of open sessions, previews and the wrong-password lockout that need no widget.
#include "core/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// Seconds a copy handed to another program stays out before it is encrypted back: the setting
/// when it is not blank, else the environment value when present, else 60. Trimmed; anything but
/// a whole number counts as 60; the result is clamped to 15..300.
int external_open_timeout_seconds(std::string_view setting, std::optional<std::string_view> environment);

/// Seconds a PDF preview keeps its copy: half the external time-out, clamped to 30..90.
int preview_session_timeout_seconds(int external_timeout_seconds);

/**
 * The name a decrypted copy gets in its session folder: the container's stored name reduced to
 * its last component (either separator counts), or `fallback` when that is empty, "." or "..".
 * The result never holds a separator, so the copy always lands directly in the session folder,
 * whatever a header written by someone else claims.
 */
std::string safe_copy_name(std::string_view stored_name, std::string_view fallback);

/// Whole seconds from `now` to the lock end `lock_until` (stored time form), never below 0; 0 for
/// an empty or unreadable time.
std::int64_t lock_remaining_seconds(std::string_view lock_until, core::Clock::time_point now);

/// How the preview area shows a copy.
enum class PreviewKind {
    text,
    image,
    pdf,
    other,
};

/// The preview kind of a lower-case suffix with its dot (".txt").
PreviewKind preview_kind(std::string_view suffix);

/// Whether the copy must fit in the in-memory preview limit (text and image suffixes do; PDF
/// documents are read by their view from the file).
bool preview_size_limited(std::string_view suffix);

/// Whether the policy's suffix list (any case, dot optional; empty means "everything") lets the
/// suffix be previewed.
bool preview_allowed_by_policy(std::string_view suffix, const std::vector<std::string>& allowed);

/// `bytes` as UTF-8 text with every byte that is not part of a valid sequence dropped.
std::string drop_undecodable_utf8(std::string_view bytes);

/// The audit details of a wrong file password: the caller's details (or "wrong_password"), the
/// attempt count and the locks it started, joined by " | ".
std::string wrong_password_audit_details(std::string_view details,
                                         std::int64_t global_attempts,
                                         std::int64_t global_lock_minutes,
                                         std::int64_t device_lock_minutes);

/// The body of the "Tarnwick alert" mail about a wrong file password.
std::string wrong_password_mail_body(std::string_view file_name,
                                     std::int64_t global_attempts,
                                     std::int64_t global_lock_minutes,
                                     std::int64_t device_attempts,
                                     std::int64_t device_lock_minutes);

/// One entry of the restore list: "id | created | file name".
std::string version_choice_text(std::int64_t id, std::string_view created_at, std::string_view file_name);

/// The version id of a restore list entry (the number before the first "|"), or nullopt.
std::optional<std::int64_t> version_id_from_choice(std::string_view choice);

/// True when `text` names the engine's wrong-password failure ("invalid file password", any case).
bool is_wrong_password_message(std::string_view text);

} // namespace desktop
