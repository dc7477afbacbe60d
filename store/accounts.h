#pragma once

// The owner account: a random account key wrapped under the login password
// and, separately, under a recovery code shown once at setup. Also the owner
// e-mail, the interface language and the inactivity timeout settings.

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace store {

/// The signed-in owner. Made only by authenticate_user; move-only because it
/// carries the account key, which is wiped when the session is dropped.
struct UserSession
{
    std::int64_t user_id = 0;
    std::string username;
    core::Key32 account_key;
};

/// scrypt cost of the password and recovery keys; part of the account format.
inline constexpr std::uint64_t ACCOUNT_SCRYPT_N = 32768;
inline constexpr std::uint64_t ACCOUNT_SCRYPT_R = 8;
inline constexpr std::uint64_t ACCOUNT_SCRYPT_P = 1;

/// Recovery codes: four groups of five characters of this alphabet joined by "-".
inline constexpr std::string_view RECOVERY_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

/// True when the users table holds at least one account.
bool has_users();
/// True when an account exists, or an owner e-mail is stored, or onboarding_seen is "1".
bool has_completed_setup();
/// The username of the primary account (lowest id), or `default_username`.
std::string get_primary_username(std::string_view default_username = "admin");

/// The one form of a username that every lookup, secret-store slot and
/// comparison uses: the text trimmed.
std::string normalize_username(std::string_view username);

/// Where a sign-in leaves the owner's account key.
enum class KeyPlacement {
    /// In the secret store under the username, for the window's session (and
    /// in the returned session).
    SecretStore,
    /// In the returned session only: a command that signs in for its own work
    /// leaves nothing behind, whatever ends it.
    ProcessOnly,
};

/**
 * Removes account keys that a program placed in the secret store and that no
 * running program holds any more: left by a run that was killed (SIGKILL, a
 * power cut) before it could sign out. Both programs call it at start. A
 * program that places a key holds a shared lock on a file in the data folder
 * for as long as it runs, so a key of a live window is never touched. Costs
 * one look at the data folder when nothing was left. Returns true when a key
 * was removed. Never throws.
 */
bool clear_stale_account_key() noexcept;

/// Removes the account key of `username` (normalised) from the secret store,
/// and with it the record that this process placed it. Never touches the
/// program's own slots: true at once for such a name.
bool clear_account_key(std::string_view username);

/// Creates the account and returns its recovery code, which is stored nowhere.
/// The username is trimmed; the password is used unchanged. Throws
/// core::Error("Username is required"), ("This username already exists"), or a
/// refusal for names starting with "__", which the program's own slots use.
std::string create_user(std::string_view username, std::string_view password);

/// Signs in: checks the password, unwraps the account key, converts a record of
/// the earlier form, and, with KeyPlacement::SecretStore, places the key in
/// the secret store under the username (best effort; the placement is recorded
/// first, see clear_stale_account_key). Throws core::Error("User was not
/// found") or ("Invalid login password", audited); a record whose wrap does
/// not open although the password matched throws core::Error and changes nothing.
/// The message of a refused login password, which the check audits itself.
inline constexpr std::string_view MSG_INVALID_PASSWORD = "Invalid login password";

/// What an accepted password means for the audit trail.
enum class PasswordCheck {
    /// The whole sign-in: audited as "login", "success".
    SignIn,
    /// One step of a sign-in that goes on (a code follows) or a confirmation of the owner:
    /// audited as "login_password", "success"; the caller audits how the sign-in ends.
    Step,
};

UserSession authenticate_user(std::string_view username,
                              std::string_view password,
                              KeyPlacement placement = KeyPlacement::SecretStore,
                              PasswordCheck check = PasswordCheck::SignIn);

/// Replaces the login password using the recovery code, typed exactly as shown
/// (no trimming, no case change). The account key, the recovery code and its
/// wrap stay as they were. Throws core::Error("User was not found") or
/// ("Invalid recovery code", audited).
void reset_password_with_recovery(std::string_view username,
                                  std::string_view recovery_code,
                                  std::string_view new_password);

/// Stores the address trimmed and lower-cased (a signed setting).
void set_owner_email(std::string_view email);
/// The stored address, empty when none is set.
std::string get_owner_email();
/// True when no owner address is stored; otherwise true exactly when the
/// trimmed, lower-cased argument equals the stored address.
bool validate_owner_email(std::string_view email);

/// Stores the code trimmed and lower-cased; "en" when that is empty.
void set_app_language(std::string_view language);
/// The stored code trimmed and lower-cased, or `default_language` when empty.
std::string get_app_language(std::string_view default_language = "en");

/// The stored minutes bounded to 1..120; the default when the stored text is
/// empty or not a whole number.
int get_session_timeout_minutes(int default_minutes = 15);
/// Stores the minutes bounded to 1..120.
void set_session_timeout_minutes(std::int64_t minutes);
/// The allowed inactivity in seconds. A whole number of minutes reads as
/// get_session_timeout_minutes does; a stored fraction such as "0.1" (which
/// only an administrator or a test writes, never the auto-lock dialog) is
/// honoured down to 3 seconds so that the automatic lock can be exercised
/// without waiting a minute.
double get_session_timeout_seconds(int default_minutes = 15);

namespace detail {

/// A fresh recovery code from the cryptographic generator.
std::string generate_recovery_code();
/// scrypt(secret, salt) with the account cost; 32 bytes.
core::SecureBytes derive_account_secret_key(std::string_view secret, core::ByteView salt);

} // namespace detail

} // namespace store
