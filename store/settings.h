#pragma once

// Typed settings, policies and controls over app_config, the signature that
// guards the critical settings, settings export and import, the mail sender
// settings and the audit signing key. Raw access is get_config/set_config
// (store/config.h); both seal and unseal the secret-bearing keys transparently.

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/secure_memory.h"
#include "store/config.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

/// One key of the master list of settings.
struct ConfigKeyInfo
{
    std::string_view key;
    /// The default when the key has no row. Keys whose default depends on the
    /// environment or on other settings (app_mode, the three feature switches,
    /// container_only_mode, auto_unmount_after_lock, external_open_timeout_seconds,
    /// api_base_url) list the empty text; their readers compute the default.
    std::string_view default_value;
    /// Covered by the settings signature.
    bool is_signed;
    /// Never written in the clear; left out of the settings export.
    bool is_secret;
};

/// The master list of settings, in the order the owner sees them documented.
inline constexpr std::array<ConfigKeyInfo, 44> CONFIG_KEYS = {{
    {"owner_email", "", true, false},
    {"app_language", "en", false, false},
    {"session_timeout_minutes", "15", false, false},
    {"onboarding_seen", "0", false, false},
    {"app_mode", "", true, false},
    {"allow_share_exports", "", true, false},
    {"allow_backup_exports", "", true, false},
    {"allow_external_open", "", true, false},
    {"container_only_mode", "", true, false},
    {"auto_unmount_after_lock", "", true, false},
    {"container_vhd_path", "", false, false},
    {"container_vhd_size_gb", "8", false, false},
    {"external_open_timeout_seconds", "", true, false},
    {"air_gapped_mode", "0", true, false},
    {"offline_mfa_enabled", "0", true, false},
    {"require_tpm_for_secrets", "0", true, false},
    {"strict_zero_knowledge_mode", "0", true, false},
    {"disable_recovery_reset", "0", true, false},
    {"recipient_bound_shares", "1", true, false},
    {"policy_preview_extensions", ".txt,.md,.pdf,.png,.jpg,.jpeg,.json", true, false},
    {"policy_min_argon2_memory_mb", "256", true, false},
    {"policy_allowed_extensions", "", true, false},
    {"policy_max_file_size_mb", "0", true, false},
    {"policy_forced_algorithm", "", true, false},
    {"policy_versions_to_keep", "10", true, false},
    {"performance_chunk_size_mb", "8", true, false},
    {"performance_ram_open_mb", "32", true, false},
    {"overwrite_in_place", "1", false, false},
    {"central_management_url", "", true, false},
    {"central_management_token", "", true, true},
    {"mail_from", "", true, false},
    {"mail_host", "", false, false},
    {"mail_port", "587", false, false},
    {"mail_user", "", false, false},
    {"mail_pass", "", false, true},
    {"mail_tls", "1", false, false},
    {"resend_api_key", "", true, true},
    {"resend_test_recipient", "", true, false},
    {"api_base_url", "", false, false},
    {"mail_dev_fallback", "0", false, false},
    {"offline_totp_secret", "", false, true},
    {"audit_signing_key", "", false, true},
    {"__critical_config_sig", "", false, false},
    {"__critical_config_seed", "", false, true},
}};

/// The settings signature row; writing it never re-signs.
inline constexpr std::string_view CONFIG_SIGNATURE_KEY = "__critical_config_sig";
/// A signing secret that databases of an earlier form kept in app_config.
inline constexpr std::string_view LEGACY_SIGNING_SEED_KEY = "__critical_config_seed";
/// Secret-store slot of the settings signing secret (32 random bytes).
inline constexpr std::string_view SIGNING_SECRET_SLOT = "__jdmligxt_bgbwyu_jnp__";
/// Secret-store slot of the key that seals secret-bearing settings at rest.
inline constexpr std::string_view SETTINGS_SEALING_SLOT = "__settings_sealing_key__";
inline constexpr std::string_view DEFAULT_PREVIEW_EXTENSIONS = ".txt,.md,.pdf,.png,.jpg,.jpeg,.json";

/// The entry of the master list, or nullopt for a key outside it.
std::optional<ConfigKeyInfo> find_config_key(std::string_view key);
/// Whether the key is one of the 27 critical keys covered by the signature.
bool is_signed_config_key(std::string_view key);
/// Whether the key holds a secret (resend_api_key, central_management_token,
/// offline_totp_secret, audit_signing_key, mail_pass, __critical_config_seed).
bool is_secret_config_key(std::string_view key);

/// Where the signing secret in use came from.
inline constexpr std::string_view SIGNING_SECRET_FROM_STORE = "secret-store";
inline constexpr std::string_view SIGNING_SECRET_FROM_LEGACY_SEED = "legacy-seed";
/// No secret store could keep a new secret: it lives only as long as this process,
/// so every signature it makes reads as a mismatch after a restart.
inline constexpr std::string_view SIGNING_SECRET_PROCESS_ONLY = "process-only";

/// The secret store holds, or may hold, a secret that is needed, but it did not
/// answer (a locked keyring, a dismissed unlock prompt, a time-out). Nothing was
/// changed; the same action can be tried again once the keyring is unlocked.
class SecretStoreNotAnswering : public Error
{
public:
    using Error::Error;
};

/// Reason of verify_config_signature() when the secret store did not answer.
inline constexpr std::string_view SIGNATURE_SECRET_STORE_NOT_ANSWERING = "secret-store-not-answering";

/// Result of verify_config_signature().
struct ConfigSignatureResult
{
    /// False when the check could not be made: the secret store did not answer.
    bool available = true;
    bool valid = false;
    /// "baseline-created", "ok", "config-signature-mismatch", or
    /// "secret-store-not-answering" (with `available` false).
    std::string reason;
    /// One of the SIGNING_SECRET_* words; empty when the check could not be made.
    std::string secret_source;
};

/// Checks the stored signature of the critical settings against the current
/// values (constant-time comparison). With no signature row (or a blank one)
/// it signs now and reports "baseline-created". Never repairs a mismatch. The
/// secrets are fetched before the database's write lock is taken.
/// Throws store::Error for database failures.
[[nodiscard]] ConfigSignatureResult verify_config_signature();

/// Number getters: the stored decimal text (blanks and a sign allowed), or the
/// default when the row is absent or empty. Throws core::Error when the stored
/// text is not a whole number.
std::int64_t get_policy_min_argon2_memory_mb();
std::int64_t get_policy_max_file_size_mb();
std::int64_t get_policy_versions_to_keep();
/// As stored (default 8), not bounded; the engine bounds it.
std::int64_t get_performance_chunk_size_mb();
/// As stored (default 32), not bounded.
std::int64_t get_performance_ram_open_mb();

/// Extensions as stored: split at commas, trimmed, lower-cased, empty entries
/// dropped; no dot is added. Empty when unset.
std::vector<std::string> get_policy_allowed_extensions();
/// As get_policy_allowed_extensions; the default list when the row is absent,
/// an empty list when the row holds empty text.
std::vector<std::string> get_policy_preview_extensions();
/// Trimmed and upper-cased; empty when nothing is forced.
std::string get_policy_forced_algorithm();

struct PerformanceControls
{
    std::int64_t chunk_size_mb = 8; ///< bounded to 1..64
    std::int64_t ram_open_mb = 32;  ///< bounded to 4..1024
};
PerformanceControls get_performance_controls();

struct EnterpriseControls
{
    bool air_gapped_mode = false;
    bool offline_mfa_enabled = false;
    bool require_tpm_for_secrets = false;
    bool strict_zero_knowledge_mode = false;
    bool disable_recovery_reset = false;
    bool recipient_bound_shares = true;
    std::vector<std::string> preview_extensions;
    std::string central_management_url;
    /// Whether a token is stored; the token itself is never returned here.
    bool central_management_token = false;
};
/// Flags count as on only for "1" (after trimming).
EnterpriseControls get_enterprise_controls();

/// The application mode: production mode turns off what only suits development.
enum class AppMode { development, production };
/// `app_mode` when it is set, else the environment variable TARNWICK_ENV, else development;
/// compared trimmed and lower-cased, and every text other than "production" is development.
AppMode get_app_mode();

struct ZeroKnowledgePosture
{
    bool server_side_plaintext = false;
    bool local_first_workspace = true;
    bool container_gate_enabled = false;
    bool offline_verification_available = false;
    bool mail_required_for_verification = true;
    bool recovery_present = true;
    bool strict_zero_knowledge = false;
    std::string notes;
};
ZeroKnowledgePosture get_zero_knowledge_posture();

/// Writes the seven policy keys, one set_config each, in a fixed order: the
/// extensions trimmed and lower-cased, the algorithm trimmed and upper-cased,
/// the chunk size bounded to 1..64 and the in-memory limit to 4..1024.
void set_policy_values(std::int64_t min_argon2_memory_mb,
                       std::string_view allowed_extensions,
                       std::int64_t max_file_size_mb,
                       std::string_view forced_algorithm,
                       std::int64_t versions_to_keep,
                       std::int64_t chunk_size_mb = 8,
                       std::int64_t ram_open_mb = 32);

/// Every field of set_enterprise_controls; all are required.
struct EnterpriseControlSettings
{
    bool air_gapped_mode;
    bool offline_mfa_enabled;
    bool require_tpm_for_secrets;
    bool strict_zero_knowledge_mode;
    bool disable_recovery_reset;
    bool recipient_bound_shares;
    std::string preview_extensions;
    std::string central_management_url;
    /// Trimmed before it is stored; an empty text clears the token.
    std::string central_management_token;
};
/// Writes the nine keys, one set_config each, in a fixed order.
/// Throws store::Error when a token must be stored and no secret store can seal it.
void set_enterprise_controls(const EnterpriseControlSettings& settings);

/// SMTP-style mail settings; only `sender` is used for sending.
struct MailSettings
{
    std::string host;
    std::string port = "587";
    std::string username;
    std::string password;
    std::string sender;
    bool tls = true;
};
MailSettings load_mail_settings();
/// Writes mail_host, mail_port, mail_user (each trimmed), mail_pass (unchanged),
/// mail_from (trimmed) and mail_tls ("1"/"0"), in this order.
void save_mail_settings(std::string_view host,
                        std::string_view port,
                        std::string_view username,
                        std::string_view password,
                        std::string_view sender,
                        bool tls);

/// {"config": {key: value, ...}} with every row except the secret-bearing keys,
/// in ascending key order; the signature row is included.
core::Json export_app_settings();
/// What an import wrote and what it left out, each in the payload's order.
struct SettingsImportResult
{
    std::vector<std::string> applied;
    std::vector<std::string> skipped;
};
/// The settings import of the window. Writes each entry of payload["config"] whose key is on the
/// master list, in the payload's order, in one transaction with one new signature, so a failure
/// stores nothing. The secret-bearing keys, the signature row, the legacy signing seed and keys
/// outside the master list are skipped. Values that are not JSON strings are stored as text:
/// numbers in decimal, true/false as "1"/"0", null as the empty text, arrays and objects as
/// compact JSON. Throws core::Error("Invalid settings payload") and changes nothing when the
/// payload or its `config` is not a record; throws store::Error and SecretStoreNotAnswering as
/// set_config does.
SettingsImportResult import_known_settings(const core::Json& payload);

/// The audit key (64 lower-case hex characters), drawn and stored on first use.
/// Its users take the UTF-8 bytes of this text as their HMAC key.
std::string get_or_create_audit_signing_key();

/// States of the key that seals secret settings, as check_secret_settings() reports them.
inline constexpr std::string_view SEALING_KEY_PRESENT = "present";
inline constexpr std::string_view SEALING_KEY_MISSING = "missing";
inline constexpr std::string_view SEALING_KEY_NOT_ANSWERING = "secret-store-not-answering";
inline constexpr std::string_view SEALING_KEY_NO_STORE = "no-secret-store";

/// What the health check shows about secret settings.
struct SecretSettingsStatus
{
    /// One of the SEALING_KEY_* words.
    std::string sealing_key;
    /// Secret-bearing keys whose sealed value cannot be opened now; they read as
    /// unset. Names only, never values.
    std::vector<std::string> unreadable_keys;
};
/// Asks the secret store for the sealing key and tries every sealed value.
SecretSettingsStatus check_secret_settings();

struct SetAsideResult
{
    /// The file that now holds the sealed texts; empty when nothing was set aside.
    std::filesystem::path file;
    std::vector<std::string> keys;
};
/// The owner's way back after the sealing key is lost (keyring reset, a database
/// from another machine): moves every sealed value that cannot be opened into
/// "unreadable-settings-<time>.json" in the data folder (mode 600; the sealed
/// texts, never plain values), removes those rows, re-signs and writes an audit
/// entry. Afterwards the values can be entered again, under a new key if need
/// be. Throws SecretStoreNotAnswering (nothing changed) when the store did not answer.
SetAsideResult set_aside_unreadable_secret_settings();

/// Receives the one warning per key and process that a secret setting cannot be
/// opened and is read as unset. The structured log installs itself here; until
/// then warnings are dropped. Called without any store lock held.
void set_settings_warning_sink(std::function<void(std::string_view message)> sink);
/// Hands `message` to the warning sink unless a warning about `key` was already
/// given in this process. Never throws.
void warn_settings_once(std::string_view key, const std::string& message) noexcept;

namespace detail {

/// The signing secret and where it came from (one of the SIGNING_SECRET_* words).
struct SigningSecret
{
    core::SecureBytes bytes;
    std::string_view source;
};
/// Everything a signature needs from the secret store, fetched before a write
/// transaction so that no secret-store call runs under the database's lock.
struct SignatureMaterial
{
    SigningSecret signing;
    /// The sealing key when a signed secret-bearing value is sealed and the key
    /// is there; without it such values are signed as their stored text.
    std::optional<core::SecureBytes> sealing_key;
};
/// Throws SecretStoreNotAnswering when the store did not answer for a secret it may hold.
SignatureMaterial fetch_signature_material();

/// The exact bytes that are signed: the signed keys present in app_config,
/// with their plain values, as sorted compact ASCII-only JSON.
std::string build_signature_payload(Connection& conn, const std::optional<core::SecureBytes>& sealing_key);
/// Signs the current values and writes the signature row, on `conn`.
void resign_config(Connection& conn, const SignatureMaterial& material);
/// Whether a stored value is a sealed secret rather than plain text.
bool is_sealed_config_value(std::string_view stored);
/// Seals a secret-bearing value for storage. Blank values carry no secret and
/// are kept as they are. Throws store::Error when no secret store can hold the
/// sealing key; the value is never written in the clear instead.
std::string seal_config_value(std::string_view key, std::string_view plain);
/// The plain value of a stored secret-bearing value; plain text (an earlier
/// store's) comes back unchanged. Throws store::Error when a sealed value
/// cannot be opened (its key is gone from the secret store, the store did not
/// answer, or it was altered).
std::string unseal_config_value(std::string_view key, std::string_view stored);
/// As unseal_config_value, but a value that cannot be opened is nullopt, with
/// one warning per key and process to the warning sink.
std::optional<std::string> read_secret_config_value(std::string_view key, std::string_view stored);
/// The plain value of a sealed text under `seal_key`, or nullopt.
std::optional<std::string>
open_sealed_config_value(std::string_view key, std::string_view stored, core::ByteView seal_key);
/// Obtains the signing secret: the secret store's slot, else an earlier store's
/// seed row, else a new secret handed to the secret store, else a new secret
/// kept for the life of this process only (never written anywhere). A store
/// that did not answer is never taken for an empty one: that throws
/// SecretStoreNotAnswering and draws nothing. Opens its own connections, so it
/// must be called outside any transaction.
SigningSecret obtain_signing_secret();
/// Drops the in-process copies of the signing secret and the sealing key,
/// so the next use asks the secret store again.
void forget_cached_secrets();

} // namespace detail

} // namespace store
