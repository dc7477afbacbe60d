#pragma once

// Texts and rules of owner setup, sign-in and verification that need no widget.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

/// The side-card text of the first-run setup's hero card, one line per point. English in every
/// interface language.
std::string_view auth_sidecard_text();

/// The four requirement badges of the first-run setup, in display order. English in every
/// interface language.
std::array<std::string_view, 4> setup_requirement_badges();

/// The hint above the first-run account form. English in every interface language.
std::string_view create_account_hint();

/// Stands for "the code comes from the authenticator app" where a mailed code would stand. It can
/// never equal a code of six digits and never leaves the window.
inline constexpr std::string_view OFFLINE_CODE_MARKER = "\x01offline-totp";

/// Seconds a mailed code stays valid after it was issued.
inline constexpr double MAIL_CODE_LIFETIME_SECONDS = 600.0;

/// The one form of a vault password, whichever field, prompt or snapshot it came from: the text
/// without surrounding blanks. A container written from one entry therefore opens from any other.
std::string normalize_vault_password(std::string_view password);

/// The authenticator secret in blocks of four characters separated by blanks, as apps that take
/// it typed show it; blanks in `secret` are dropped first.
std::string group_secret_for_reading(std::string_view secret);

/// The first failing check of the setup form (address, username, matching passwords), or nullopt.
/// `email` and `username` as typed; they are trimmed here.
std::optional<std::string> setup_form_error(std::string_view email,
                                            std::string_view username,
                                            std::string_view password,
                                            std::string_view repeated);

/// Why an entered mailed code is refused, or nullopt when it is right. `now` and `expiry` are
/// seconds since the epoch; an empty expected code or a passed expiry means "missing or expired".
std::optional<std::string> mail_code_error(
    std::string_view entered, std::string_view expected, double expiry, double now, std::string_view purpose);

/// "The {purpose} code is invalid."
std::string invalid_code_message(std::string_view purpose);

/// The body of a verification mail.
std::string verification_mail_body(std::string_view purpose, std::string_view code);

/// True for a failure that the mail settings can mend: the owner is offered to open them.
bool is_mail_settings_message(std::string_view message);

/// The device fingerprint: host, operating-system name and architecture joined by "|".
std::string
device_fingerprint_text(std::string_view host, std::string_view os_name, std::string_view architecture);

/// One line of the Device Trust list.
std::string device_trust_line(std::string_view label,
                              bool trusted,
                              std::string_view fingerprint,
                              std::string_view updated_at);

/// The fingerprint in a "label | fingerprint" choice of the Remove Device list: the text after the
/// first "|", trimmed.
std::string fingerprint_from_device_choice(std::string_view choice);

/// `message` in the interface language. Only Turkish changes it: known English mail-delivery
/// fragments are replaced in a fixed order. `test_sender` is the mail service's shared test
/// sender, which the fragments carry.
std::string
localize_mail_message(std::string_view message, std::string_view language, std::string_view test_sender);

} // namespace desktop
