/*
 * Manages local owner accounts: creating them, signing in, resetting the password with a recovery
 * code, and a few owner settings kept through get_config and set_config. Each account has a random
 * account key wrapped twice with AES-256-GCM, once under a scrypt key derived from the password
 * and once under one derived from the recovery code. The row keeps SHA-256 digests of those
 * derived keys as verifiers; rows of an earlier form keep the derived keys themselves and are
 * converted at sign-in. A sign-in may place the account key in the platform secret store under the
 * username, after writing a marker file and taking a shared flock, so that clear_stale_account_key
 * can later remove a key that a killed run left behind.
 */
#include "store/accounts.h"

#include "core/environment.h"
#include "core/random.h"
#include "secrets/secret_store.h"
#include "store/config.h"
#include "store/db.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace store {

namespace {

constexpr std::string_view INSERT_USER_SQL =
    "INSERT INTO users (username, password_salt, password_hash, recovery_salt, recovery_hash, "
    "password_wrap_nonce, recovery_wrap_nonce, wrapped_account_key_password, wrapped_account_key_recovery, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Compares the username exactly, so callers pass it already trimmed.
constexpr std::string_view SELECT_USER_SQL =
    "SELECT id, username, password_salt, password_hash, recovery_salt, recovery_hash, password_wrap_nonce, "
    "recovery_wrap_nonce, wrapped_account_key_password, wrapped_account_key_recovery FROM users "
    "WHERE username = ?";
constexpr std::string_view COUNT_USERS_SQL = "SELECT COUNT(*) AS user_count FROM users";
// The row with the lowest id, or no row when there are no accounts.
constexpr std::string_view PRIMARY_USERNAME_SQL = "SELECT username FROM users ORDER BY id LIMIT 1";
// Each update names the verifier it replaces, so a record that changed since it
// was read (a racing reset or conversion) is left alone rather than mixed.
constexpr std::string_view CONVERT_USER_SQL =
    "UPDATE users SET password_hash = ?, recovery_hash = ?, updated_at = ? "
    "WHERE id = ? AND password_hash = ? AND recovery_hash = ?";
// Matches on the recovery verifier and recovery wrap as they were read, so a record that another
// reset or a conversion changed meanwhile gets zero rows updated, which
// reset_password_with_recovery reports as MSG_RECORD_CHANGED.
constexpr std::string_view RESET_PASSWORD_SQL =
    "UPDATE users SET password_salt = ?, password_hash = ?, password_wrap_nonce = ?, "
    "wrapped_account_key_password = ?, recovery_hash = ?, updated_at = ? "
    "WHERE id = ? AND recovery_hash = ? AND wrapped_account_key_recovery = ?";

// Four groups of five characters joined by hyphens give a 23-character code shaped
// XXXXX-XXXXX-XXXXX-XXXXX.
constexpr std::size_t RECOVERY_GROUPS = 4;
constexpr std::size_t RECOVERY_GROUP_LEN = 5;

constexpr std::string_view MSG_USERNAME_REQUIRED = "Username is required";
constexpr std::string_view MSG_USERNAME_TAKEN = "This username already exists";
constexpr std::string_view MSG_USERNAME_RESERVED =
    "Usernames starting with \"__\" are reserved for Tarnwick's own keys; choose another username";
constexpr std::string_view MSG_USER_NOT_FOUND = "User was not found";
constexpr std::string_view MSG_INVALID_RECOVERY = "Invalid recovery code";
constexpr std::string_view MSG_DAMAGED_RECORD =
    "The account record is damaged: its account key cannot be unwrapped";
constexpr std::string_view MSG_RECORD_CHANGED =
    "The account changed while the password was being reset; try again";

/// One users row as read for sign-in or reset.
struct AccountRecord
{
    std::int64_t id = 0;
    std::string username;
    Blob password_salt;
    Blob password_hash;
    Blob recovery_salt;
    Blob recovery_hash;
    Blob password_wrap_nonce;
    Blob recovery_wrap_nonce;
    Blob wrapped_password;
    Blob wrapped_recovery;

    // Copying is deleted so the verifiers, cleansed on destruction, live in one object; moving
    // stays allowed so find_account can return the record inside an optional.
    AccountRecord() = default;
    AccountRecord(const AccountRecord&) = delete;
    AccountRecord& operator=(const AccountRecord&) = delete;
    AccountRecord(AccountRecord&&) = default;
    AccountRecord& operator=(AccountRecord&&) = default;
    // Verifiers of the earlier form are the derived keys themselves.
    ~AccountRecord()
    {
        core::detail::cleanse(password_hash.data(), password_hash.size());
        core::detail::cleanse(recovery_hash.data(), recovery_hash.size());
    }
};

// Digest: the stored value is SHA-256 of the derived key (current form). Earlier: the stored value
// equals the derived key. None: neither form matches.
enum class VerifierForm { None, Digest, Earlier };

// Returns nullopt when no row has that name; every column is copied out inside the read.
std::optional<AccountRecord> find_account(std::string_view trimmed_username)
{
    return run_read([&](Connection& conn) -> std::optional<AccountRecord> {
        const auto row = conn.query_one(SELECT_USER_SQL, {trimmed_username});
        if (!row) {
            return std::nullopt;
        }
        AccountRecord record;
        record.id = row->integer("id");
        record.username = row->text("username");
        record.password_salt = row->blob("password_salt");
        record.password_hash = row->blob("password_hash");
        record.recovery_salt = row->blob("recovery_salt");
        record.recovery_hash = row->blob("recovery_hash");
        record.password_wrap_nonce = row->blob("password_wrap_nonce");
        record.recovery_wrap_nonce = row->blob("recovery_wrap_nonce");
        record.wrapped_password = row->blob("wrapped_account_key_password");
        record.wrapped_recovery = row->blob("wrapped_account_key_recovery");
        return record;
    });
}

/// Which form of verifier `stored` is for `key`, compared in constant time.
VerifierForm match_verifier(core::ByteView stored, const core::SecureBytes& key)
{
    const core::Bytes digest = core::sha256(core::view(key));
    // Both comparisons run before either result is used, so the time taken does not depend on
    // which form matched.
    const bool digest_match = core::constant_time_equal(stored, digest);
    const bool earlier_match = core::constant_time_equal(stored, core::view(key));
    if (digest_match) {
        return VerifierForm::Digest;
    }
    return earlier_match ? VerifierForm::Earlier : VerifierForm::None;
}

// Callers reach this only after the verifier matched, so any failure here points at the record
// rather than the secret typed. Every failure, including a plaintext that is not exactly
// Key32::size() bytes, becomes the one MSG_DAMAGED_RECORD error.
core::Key32 unwrap_account_key(const core::SecureBytes& key, const Blob& nonce, const Blob& wrapped)
{
    try {
        const core::SecureBytes plain =
            core::aead_open(core::Aead::Aes256Gcm, core::view(key), nonce, wrapped);
        if (plain.size() != core::Key32::size()) {
            throw core::Error(std::string(MSG_DAMAGED_RECORD));
        }
        return core::Key32(plain.data());
    } catch (const core::AuthenticationError&) {
        throw core::Error(std::string(MSG_DAMAGED_RECORD));
    } catch (const core::Error&) {
        // A nonce of the wrong length also means the record is not what it should be.
        throw core::Error(std::string(MSG_DAMAGED_RECORD));
    }
}

// Whole numbers as the owner might type them: a sign is allowed, and a value
// too large to hold still means "as long as allowed".
std::optional<std::int64_t> parse_minutes(std::string_view text)
{
    std::string_view digits = text;
    // from_chars takes a minus but not a plus, so a leading plus is stripped here; "+-5" is
    // refused so the sign cannot be doubled.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing text is refused: "12abc" gives nullopt, and so does an empty string.
    if (digits.empty() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    // from_chars still consumes every digit when the value overflows, so "99999999999999999999"
    // gets past the check above and becomes INT64_MAX here, later clamped to 120 minutes.
    if (ec == std::errc::result_out_of_range) {
        return digits.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
    }
    return ec == std::errc{} ? std::optional<std::int64_t>(value) : std::nullopt;
}

} // namespace

namespace detail {

// Each character is drawn with core::random_below over the alphabet's size.
std::string generate_recovery_code()
{
    std::string code;
    for (std::size_t group = 0; group < RECOVERY_GROUPS; ++group) {
        if (group > 0) {
            code += '-';
        }
        for (std::size_t i = 0; i < RECOVERY_GROUP_LEN; ++i) {
            code += RECOVERY_CODE_ALPHABET[core::random_below(RECOVERY_CODE_ALPHABET.size())];
        }
    }
    return code;
}

// Used for both the password and the recovery code; the same secret and salt always give the same
// key, which the verifiers and the wrapped keys rely on.
core::SecureBytes derive_account_secret_key(std::string_view secret, core::ByteView salt)
{
    return core::scrypt(
        core::as_bytes(secret), salt, ACCOUNT_SCRYPT_N, ACCOUNT_SCRYPT_R, ACCOUNT_SCRYPT_P, core::KEY_LEN);
}

} // namespace detail

bool has_users()
{
    // COUNT(*) always returns one row, even for an empty table, so the dereference has a row to
    // read.
    return run_read(
        [](Connection& conn) { return conn.query_one(COUNT_USERS_SQL)->integer("user_count") > 0; });
}

// Any one sign is enough: an account exists, an owner email is set, or onboarding_seen is exactly
// "1" after trimming.
bool has_completed_setup()
{
    if (has_users()) {
        return true;
    }
    if (!core::trim(get_config("owner_email")).empty()) {
        return true;
    }
    return core::trim(get_config("onboarding_seen", "0")) == "1";
}

std::string get_primary_username(std::string_view default_username)
{
    return run_read([&](Connection& conn) {
        const auto row = conn.query_one(PRIMARY_USERNAME_SQL);
        return row ? row->text("username") : std::string(default_username);
    });
}

// Only surrounding spaces are removed; case is kept, so "Ann" and "ann" are different accounts.
std::string normalize_username(std::string_view username)
{
    return std::string(core::trim(username));
}

namespace {

// A placed key is recorded in the data folder before it reaches the secret
// store: the marker names the account, and every process that placed a key
// holds a shared lock on the lock file until it exits. A marker without a
// holder is what a killed run left.
constexpr std::string_view KEY_LOCK_FILE = "account-key.lock";
constexpr std::string_view KEY_MARKER_FILE = "account-key.placed";

// Guards the descriptor and its path, which any thread may place or release.
std::mutex g_key_holder_mutex;
// -1 while this process holds no shared lock; closing the descriptor drops the flock.
int g_key_holder_fd = -1;
// The data folder can change while a process runs (SECURE_DB_PATH), and the
// lock belongs to the folder whose secret-store slot was written.
std::filesystem::path g_key_holder_path;

std::filesystem::path key_lock_path()
{
    return get_app_dir() / KEY_LOCK_FILE;
}

int open_key_lock(const std::filesystem::path& path)
{
    // O_NOFOLLOW refuses a link in place of the lock file, a new file is readable by its owner
    // only, and O_CLOEXEC keeps the descriptor out of spawned programs.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Repeated calls for the same folder do nothing; after a change of folder the old lock is closed
// first, so the process holds at most one. A failure to open or lock leaves no lock held and is
// not reported.
void hold_key_lock()
{
    const std::filesystem::path path = key_lock_path();
    const std::lock_guard lock(g_key_holder_mutex);
    if (g_key_holder_fd >= 0 && g_key_holder_path == path) {
        return;
    }
    if (g_key_holder_fd >= 0) {
        ::close(g_key_holder_fd);
        g_key_holder_fd = -1;
    }
    const int fd = open_key_lock(path);
    if (fd < 0) {
        return;
    }
    int rc = 0;
    do {
        // Blocks while clear_stale_account_key holds its exclusive lock, and is retried when a
        // signal interrupts it.
        rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    g_key_holder_fd = fd;
    g_key_holder_path = path;
}

void release_key_lock()
{
    const std::lock_guard lock(g_key_holder_mutex);
    if (g_key_holder_fd >= 0) {
        ::close(g_key_holder_fd);
        g_key_holder_fd = -1;
    }
}

// Written to a draft and renamed over the marker, so a reader sees either the earlier marker or
// the whole new one. On a short write or a failed rename the draft is removed and any earlier
// marker stays.
void write_key_marker(const std::string& name)
{
    const std::filesystem::path marker = get_app_dir() / KEY_MARKER_FILE;
    const std::filesystem::path draft = marker.string() + ".new";
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const bool written = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    ::close(fd);
    if (!written || ::rename(draft.c_str(), marker.c_str()) != 0) {
        (void)::unlink(draft.c_str());
    }
}

} // namespace

bool clear_account_key(std::string_view username)
{
    const std::string name = normalize_username(username);
    // The slots of the settings keys are never an account's, whatever a record says.
    if (secrets::is_internal_slot(name)) {
        return true;
    }
    // The marker is removed and the lock released only when the store cleared the slot, so a
    // failed clear leaves the marker for clear_stale_account_key to retry on a later start.
    const bool cleared = secrets::clear_secret(name);
    if (cleared) {
        try {
            // Errors here are ignored: the key itself is gone, which is what the caller asked for.
            std::error_code ec;
            std::filesystem::remove(get_app_dir() / KEY_MARKER_FILE, ec);
        } catch (...) {
        }
        release_key_lock();
    }
    return cleared;
}

// Returns true only when it removed a key from the store; it returns false when there is no
// marker, when the lock is busy, or on any error.
bool clear_stale_account_key() noexcept
{
    try {
        const std::filesystem::path marker = get_app_dir() / KEY_MARKER_FILE;
        std::error_code ec;
        if (!std::filesystem::exists(marker, ec)) {
            return false;
        }
        const int fd = open_key_lock(key_lock_path());
        if (fd < 0) {
            return false;
        }
        // Taken only when no running program holds a placed key.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        std::string name;
        const int marker_fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (marker_fd >= 0) {
            char buffer[512];
            // One read of up to 512 bytes; the marker holds the bare username with no newline.
            const ssize_t n = ::read(marker_fd, buffer, sizeof buffer);
            ::close(marker_fd);
            name.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        bool cleared = false;
        name = normalize_username(name);
        // An internal name or a failed clear leaves the marker for the next start; an empty marker
        // names nothing and is simply removed. Closing fd then drops the exclusive lock.
        if (!name.empty() && !secrets::is_internal_slot(name) && secrets::clear_secret(name)) {
            cleared = true;
            std::filesystem::remove(marker, ec);
        } else if (name.empty()) {
            std::filesystem::remove(marker, ec);
        }
        ::close(fd);
        return cleared;
    } catch (...) {
        return false;
    }
}

// Returns the recovery code in plain text. The row keeps only a digest of the key derived from it,
// so this return value is the only place the code can be read.
std::string create_user(std::string_view username, std::string_view password)
{
    const std::string name = normalize_username(username);
    if (name.empty()) {
        throw core::Error(std::string(MSG_USERNAME_REQUIRED));
    }
    // The account key is kept in the secret store under the username, beside the
    // program's own keys; an account named like one of them would replace it.
    if (secrets::is_internal_slot(name)) {
        throw core::Error(std::string(MSG_USERNAME_RESERVED));
    }
    // Separate salts, so the password key and the recovery key are unrelated even when both
    // secrets are equal.
    const core::Bytes password_salt = core::random_bytes(core::SALT_LEN);
    const core::Bytes recovery_salt = core::random_bytes(core::SALT_LEN);
    const core::SecureBytes password_key = detail::derive_account_secret_key(password, password_salt);
    std::string recovery_code = detail::generate_recovery_code();
    const core::SecureBytes recovery_key = detail::derive_account_secret_key(recovery_code, recovery_salt);

    // The account key is random and independent of both secrets, so a password reset re-wraps the
    // same key instead of making a new one.
    const core::SecureBytes account_key = core::random_secret(core::KEY_LEN);
    const core::Bytes password_nonce = core::random_bytes(core::NONCE_LEN);
    const core::Bytes recovery_nonce = core::random_bytes(core::NONCE_LEN);
    const core::Bytes wrapped_password = core::aead_seal(
        core::Aead::Aes256Gcm, core::view(password_key), password_nonce, core::view(account_key));
    const core::Bytes wrapped_recovery = core::aead_seal(
        core::Aead::Aes256Gcm, core::view(recovery_key), recovery_nonce, core::view(account_key));

    try {
        run_write([&](Connection& conn) {
            const std::string now = utc_now();
            conn.execute(INSERT_USER_SQL,
                         {name,
                          password_salt,
                          core::sha256(core::view(password_key)),
                          recovery_salt,
                          core::sha256(core::view(recovery_key)),
                          password_nonce,
                          recovery_nonce,
                          wrapped_password,
                          wrapped_recovery,
                          now,
                          now});
        });
    } catch (const Error& e) {
        // A constraint failure on insert is reported as a taken username, and the unused code is
        // wiped before it is dropped.
        if (e.is_constraint()) {
            core::wipe(recovery_code);
            throw core::Error(std::string(MSG_USERNAME_TAKEN));
        }
        throw;
    }
    log_audit(name, "create_user", "", "success", "Local account created");
    return recovery_code;
}

UserSession authenticate_user(std::string_view username,
                              std::string_view password,
                              KeyPlacement placement,
                              PasswordCheck check)
{
    const auto record = find_account(normalize_username(username));
    if (!record) {
        throw core::Error(std::string(MSG_USER_NOT_FOUND));
    }
    const core::SecureBytes password_key = detail::derive_account_secret_key(password, record->password_salt);
    const VerifierForm form = match_verifier(record->password_hash, password_key);
    // The failure is logged under the username as typed, not the trimmed one.
    if (form == VerifierForm::None) {
        log_audit(username, "login", "", "failed", std::string(MSG_INVALID_PASSWORD));
        throw core::Error(std::string(MSG_INVALID_PASSWORD));
    }
    // Only the password wrap is opened; the recovery wrap is not needed at sign-in.
    core::Key32 account_key =
        unwrap_account_key(password_key, record->password_wrap_nonce, record->wrapped_password);

    if (form == VerifierForm::Earlier) {
        // In the earlier form the recovery verifier is the recovery key itself,
        // so its digest is the verifier of the current form.
        run_write([&](Connection& conn) {
            // The wraps stay valid because the derived keys do not change. The row count is not
            // checked: if the record changed meanwhile, the conversion is skipped and the sign-in
            // goes on.
            conn.execute(CONVERT_USER_SQL,
                         {core::sha256(core::view(password_key)),
                          core::sha256(record->recovery_hash),
                          utc_now(),
                          record->id,
                          record->password_hash,
                          record->recovery_hash});
        });
    }

    // Whether the secret store takes the key does not decide the sign-in. A
    // record named like one of the program's own slots (written before such names
    // were refused) signs in without placing its key, never over that slot.
    if (placement == KeyPlacement::SecretStore && !secrets::is_internal_slot(record->username)) {
        // Recorded before it is placed: a run killed from here on leaves a
        // marker that the next start of either program finds.
        hold_key_lock();
        // The marker is written after the shared lock is taken, so clear_stale_account_key cannot
        // remove it between the two steps.
        write_key_marker(record->username);
        (void)secrets::store_secret(record->username, core::view(account_key));
    }
    // The same check serves a sign-in and a password confirmation; only the audit action and
    // message differ.
    if (check == PasswordCheck::SignIn) {
        log_audit(username, "login", "", "success", "Local session started");
    } else {
        log_audit(username, "login_password", "", "success", "Login password verified");
    }
    // The unwrapped key moves into the session, which becomes its only owner.
    return UserSession{record->id, record->username, std::move(account_key)};
}

void reset_password_with_recovery(std::string_view username,
                                  std::string_view recovery_code,
                                  std::string_view new_password)
{
    // Trimming here matches normalize_username, so the lookup finds the same row a sign-in would.
    const auto record = find_account(core::trim(username));
    if (!record) {
        throw core::Error(std::string(MSG_USER_NOT_FOUND));
    }
    const core::SecureBytes recovery_key =
        detail::derive_account_secret_key(recovery_code, record->recovery_salt);
    const VerifierForm form = match_verifier(record->recovery_hash, recovery_key);
    if (form == VerifierForm::None) {
        log_audit(username, "recover_login", "", "failed", std::string(MSG_INVALID_RECOVERY));
        throw core::Error(std::string(MSG_INVALID_RECOVERY));
    }
    // Unwrapped from the recovery wrap. Only the password side is re-wrapped below, with a fresh
    // salt and nonce, so the recovery code keeps working after the reset.
    const core::Key32 account_key =
        unwrap_account_key(recovery_key, record->recovery_wrap_nonce, record->wrapped_recovery);

    const core::Bytes password_salt = core::random_bytes(core::SALT_LEN);
    const core::SecureBytes password_key = detail::derive_account_secret_key(new_password, password_salt);
    const core::Bytes password_nonce = core::random_bytes(core::NONCE_LEN);
    const core::Bytes wrapped_password = core::aead_seal(
        core::Aead::Aes256Gcm, core::view(password_key), password_nonce, core::view(account_key));
    // The recovery verifier keeps its value unless it was in the earlier form,
    // which a record never mixes with the current one.
    const core::Bytes recovery_verifier = form == VerifierForm::Earlier
                                              ? core::sha256(core::view(recovery_key))
                                              : core::Bytes(record->recovery_hash);

    const int changed = run_write([&](Connection& conn) {
        return conn.execute(RESET_PASSWORD_SQL,
                            {password_salt,
                             core::sha256(core::view(password_key)),
                             password_nonce,
                             wrapped_password,
                             recovery_verifier,
                             utc_now(),
                             record->id,
                             record->recovery_hash,
                             record->wrapped_recovery});
    });
    // Zero rows means the record no longer matched what was read; nothing was written, and the
    // owner is asked to retry.
    if (changed != 1) {
        throw core::Error(std::string(MSG_RECORD_CHANGED));
    }
    log_audit(username, "recover_login", "", "success", "Login password reset with recovery code");
}

void set_owner_email(std::string_view email)
{
    set_config("owner_email", core::to_lower_ascii(core::trim(email)));
}

std::string get_owner_email()
{
    return core::to_lower_ascii(core::trim(get_config("owner_email")));
}

// With no stored email any address passes; otherwise the comparison ignores ASCII case and
// surrounding spaces.
bool validate_owner_email(std::string_view email)
{
    const std::string stored = get_owner_email();
    return stored.empty() || core::to_lower_ascii(core::trim(email)) == stored;
}

void set_app_language(std::string_view language)
{
    std::string code = core::to_lower_ascii(core::trim(language));
    // A blank language is stored as "en" rather than left empty.
    set_config("app_language", code.empty() ? "en" : code);
}

std::string get_app_language(std::string_view default_language)
{
    std::string code = core::to_lower_ascii(core::trim(get_config("app_language")));
    return code.empty() ? std::string(default_language) : code;
}

// Examples: unset or "abc" gives the default, "0" gives 1, and "500" gives 120. The default itself
// is clamped to the same 1 to 120 range.
int get_session_timeout_minutes(int default_minutes)
{
    const std::string text(core::trim(get_config("session_timeout_minutes")));
    std::int64_t minutes = default_minutes;
    if (!text.empty()) {
        minutes = parse_minutes(text).value_or(default_minutes);
    }
    return static_cast<int>(std::clamp<std::int64_t>(minutes, 1, 120));
}

double get_session_timeout_seconds(int default_minutes)
{
    const std::string text(core::trim(get_config("session_timeout_minutes")));
    // Only text with a decimal point takes this path, which allows times under a minute: "0.5"
    // gives 30 seconds, and "0.01" is raised to 0.05, giving 3 seconds. Text without a point goes
    // through the whole-minute path.
    if (text.find('.') != std::string::npos) {
        double minutes = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(minutes)) {
            constexpr double SHORTEST_MINUTES = 0.05;
            return std::clamp(minutes, SHORTEST_MINUTES, 120.0) * 60.0;
        }
    }
    return get_session_timeout_minutes(default_minutes) * 60.0;
}

void set_session_timeout_minutes(std::int64_t minutes)
{
    // Stored as whole minutes clamped to 1 to 120, so this setter never writes a fraction;
    // fractional values are only ever read.
    set_config("session_timeout_minutes", std::to_string(std::clamp<std::int64_t>(minutes, 1, 120)));
}

} // namespace store
