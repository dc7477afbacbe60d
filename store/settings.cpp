/*
 * Reads and writes the typed settings over the raw config accessors, taking defaults and the
 * secret and signed marks from the compile-time master list. Number getters fall back to the list
 * default for empty text and throw on anything that is not a whole number. Flags are on only for
 * the exact text "1". The composite readers build the enterprise controls, the bounded performance
 * controls and the zero-knowledge posture, and the posture reads the controls first. Writers call
 * set_config once per key. The import is the exception: it collects every accepted pair first,
 * then writes them all with one re-signature in a single transaction.
 */
#include "store/settings.h"

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/random.h"
#include "store/db.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace store {

namespace {

constexpr std::string_view SELECT_ALL_CONFIG_SQL =
    "SELECT config_key, config_value FROM app_config ORDER BY config_key";

// The posture notes are this prefix followed by exactly one of the two texts below, chosen by the
// strict result.
constexpr std::string_view POSTURE_PREFIX = "Tarnwick follows a local-first controlled-access posture. ";
constexpr std::string_view POSTURE_STRICT =
    "Strict zero-knowledge mode is active: recovery reset is disabled, recipient-bound shares are available, "
    "new files avoid account-bound unwrap paths, and the mounted secure workspace is treated as the primary "
    "gate.";
constexpr std::string_view POSTURE_ORIENTED =
    "It reduces server-side knowledge and keeps plaintext local, but recovery and managed workflows mean the "
    "product should be described as zero-knowledge-oriented rather than strict zero-knowledge.";

// Evaluated at compile time over CONFIG_KEYS: an empty key, or a change in the number of signed or
// secret entries, fails the static_assert and stops the build until the expected totals are
// updated.
constexpr bool master_list_is_consistent()
{
    std::size_t signed_keys = 0;
    std::size_t secret_keys = 0;
    for (const auto& info : CONFIG_KEYS) {
        if (info.key.empty()) {
            return false;
        }
        signed_keys += info.is_signed ? 1 : 0;
        secret_keys += info.is_secret ? 1 : 0;
    }
    return signed_keys == 27 && secret_keys == 6;
}
static_assert(master_list_is_consistent(), "the master list must hold 27 signed and 6 secret keys");

// Empty for a key outside the master list and for keys whose list default is empty text.
std::string_view static_default(std::string_view key)
{
    const auto info = find_config_key(key);
    return info ? info->default_value : std::string_view{};
}

// Parses trimmed decimal text with at most one leading sign; '', '+', '12a', '1.5' and '--3' all
// throw with the key and the text in the message. Example: ' +42 ' trims to '+42', drops the sign
// and gives 42.
std::int64_t parse_whole_number(std::string_view key, const std::string& text)
{
    std::string_view digits = core::trim(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Negatives may go one further because the most negative int64 has no positive counterpart.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1U : 0U);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || magnitude > limit) {
        throw core::Error("Setting " + std::string(key) + " is not a whole number: '" + text + "'");
    }
    if (negative) {
        // '-9223372036854775808' reads as magnitude 2^63, equal to limit, and is returned as the
        // minimum directly because negating it as a signed value would overflow.
        return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

// An empty row reads as the default too: the owner cleared the field.
std::int64_t get_whole_number(std::string_view key)
{
    std::string text = get_config(key);
    // When the list default is empty too, as for keys with computed defaults, parse_whole_number
    // receives empty text and throws.
    if (text.empty()) {
        text = std::string(static_default(key));
    }
    return parse_whole_number(key, text);
}

// Example: '.PDF, ,.txt,' gives ['.pdf', '.txt']. The final piece is taken with substr(0, npos),
// which yields the whole remainder, before the loop ends.
std::vector<std::string> split_extensions(std::string_view text)
{
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        const std::string piece = core::to_lower_ascii(core::trim(text.substr(0, comma)));
        if (!piece.empty()) {
            out.push_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return out;
}

bool flag_on(std::string_view key)
{
    // Only the trimmed text '1' is on, so 'true', 'yes' or '2' read as off; with no row the list
    // default applies, so recipient_bound_shares starts on.
    return core::trim(get_config(key, static_default(key))) == "1";
}

std::string flag_text(bool on)
{
    return on ? "1" : "0";
}

std::string import_value_text(const core::Json& value)
{
    switch (value.type()) {
    case core::Json::value_t::string:
        return value.get<std::string>();
    case core::Json::value_t::boolean:
        return flag_text(value.get<bool>());
    case core::Json::value_t::null:
        return {};
    default:
        // Numbers as their decimal text; lists and records as compact JSON.
        return core::dump_json(value, core::JSON_COMPACT);
    }
}

/// Keys no settings file may set: a file could otherwise swap the authenticator secret or the
/// audit key, plant a signing seed it knows, or carry a signature that vouches for values this
/// store never had.
bool is_import_refused_key(std::string_view key)
{
    return is_secret_config_key(key) || key == CONFIG_SIGNATURE_KEY || key == LEGACY_SIGNING_SEED_KEY;
}

} // namespace

std::optional<ConfigKeyInfo> find_config_key(std::string_view key)
{
    for (const auto& info : CONFIG_KEYS) {
        if (info.key == key) {
            return info;
        }
    }
    return std::nullopt;
}

bool is_signed_config_key(std::string_view key)
{
    const auto info = find_config_key(key);
    return info && info->is_signed;
}

bool is_secret_config_key(std::string_view key)
{
    const auto info = find_config_key(key);
    return info && info->is_secret;
}

std::int64_t get_policy_min_argon2_memory_mb()
{
    return get_whole_number("policy_min_argon2_memory_mb");
}

std::int64_t get_policy_max_file_size_mb()
{
    return get_whole_number("policy_max_file_size_mb");
}

std::int64_t get_policy_versions_to_keep()
{
    return get_whole_number("policy_versions_to_keep");
}

std::int64_t get_performance_chunk_size_mb()
{
    return get_whole_number("performance_chunk_size_mb");
}

std::int64_t get_performance_ram_open_mb()
{
    return get_whole_number("performance_ram_open_mb");
}

std::vector<std::string> get_policy_allowed_extensions()
{
    return split_extensions(get_config("policy_allowed_extensions"));
}

std::vector<std::string> get_policy_preview_extensions()
{
    return split_extensions(get_config("policy_preview_extensions", DEFAULT_PREVIEW_EXTENSIONS));
}

std::string get_policy_forced_algorithm()
{
    return core::to_upper_ascii(core::trim(get_config("policy_forced_algorithm")));
}

PerformanceControls get_performance_controls()
{
    // Bounded on every read: a stored chunk size of 0 comes back as 1 and an in-memory limit of
    // 5000 as 1024, while the plain getters return the stored numbers.
    return {std::clamp<std::int64_t>(get_performance_chunk_size_mb(), 1, 64),
            std::clamp<std::int64_t>(get_performance_ram_open_mb(), 4, 1024)};
}

AppMode get_app_mode()
{
    // A blank stored mode defers to the environment variable, and a missing variable to
    // development; only 'production', in any case and with surrounding blanks, selects production.
    std::string mode(core::trim(get_config("app_mode")));
    if (mode.empty()) {
        mode = core::env_text("TARNWICK_ENV").value_or("development");
    }
    return core::to_lower_ascii(core::trim(mode)) == "production" ? AppMode::production
                                                                  : AppMode::development;
}

EnterpriseControls get_enterprise_controls()
{
    EnterpriseControls controls;
    controls.air_gapped_mode = flag_on("air_gapped_mode");
    controls.offline_mfa_enabled = flag_on("offline_mfa_enabled");
    controls.require_tpm_for_secrets = flag_on("require_tpm_for_secrets");
    controls.strict_zero_knowledge_mode = flag_on("strict_zero_knowledge_mode");
    controls.disable_recovery_reset = flag_on("disable_recovery_reset");
    controls.recipient_bound_shares = flag_on("recipient_bound_shares");
    controls.preview_extensions = get_policy_preview_extensions();
    controls.central_management_url = std::string(core::trim(get_config("central_management_url")));
    // Only presence is reported, so the stored text is enough: blank values are
    // never sealed, and a sealed one is never blank. The token stays unopened.
    controls.central_management_token = run_read([](Connection& conn) {
        const auto stored = detail::read_config_row(conn, "central_management_token");
        return stored && !core::trim(*stored).empty();
    });
    return controls;
}

ZeroKnowledgePosture get_zero_knowledge_posture()
{
    const EnterpriseControls controls = get_enterprise_controls();
    ZeroKnowledgePosture posture;
    posture.server_side_plaintext = false;
    posture.local_first_workspace = true;
    // '0' is passed explicitly because the list default of container_only_mode is empty text, so a
    // missing row leaves the gate off.
    posture.container_gate_enabled = core::trim(get_config("container_only_mode", "0")) == "1";
    posture.offline_verification_available = controls.offline_mfa_enabled || controls.air_gapped_mode;
    posture.mail_required_for_verification = !controls.air_gapped_mode;
    posture.recovery_present = !controls.disable_recovery_reset;
    // All three are required. Example: with the strict flag on but recovery reset still enabled,
    // the result is false, recovery_present is true and the notes use the oriented text.
    posture.strict_zero_knowledge = controls.strict_zero_knowledge_mode && controls.disable_recovery_reset &&
                                    posture.container_gate_enabled;
    posture.notes = std::string(POSTURE_PREFIX) +
                    std::string(posture.strict_zero_knowledge ? POSTURE_STRICT : POSTURE_ORIENTED);
    return posture;
}

void set_policy_values(std::int64_t min_argon2_memory_mb,
                       std::string_view allowed_extensions,
                       std::int64_t max_file_size_mb,
                       std::string_view forced_algorithm,
                       std::int64_t versions_to_keep,
                       std::int64_t chunk_size_mb,
                       std::int64_t ram_open_mb)
{
    // Only the chunk size and the in-memory limit are bounded before storing, matching the bounds
    // applied on read; the other three numbers are stored as given, zero or negative included.
    set_config("policy_min_argon2_memory_mb", std::to_string(min_argon2_memory_mb));
    set_config("policy_allowed_extensions", core::to_lower_ascii(core::trim(allowed_extensions)));
    set_config("policy_max_file_size_mb", std::to_string(max_file_size_mb));
    set_config("policy_forced_algorithm", core::to_upper_ascii(core::trim(forced_algorithm)));
    set_config("policy_versions_to_keep", std::to_string(versions_to_keep));
    set_config("performance_chunk_size_mb", std::to_string(std::clamp<std::int64_t>(chunk_size_mb, 1, 64)));
    set_config("performance_ram_open_mb", std::to_string(std::clamp<std::int64_t>(ram_open_mb, 4, 1024)));
}

void set_enterprise_controls(const EnterpriseControlSettings& settings)
{
    set_config("air_gapped_mode", flag_text(settings.air_gapped_mode));
    set_config("offline_mfa_enabled", flag_text(settings.offline_mfa_enabled));
    set_config("require_tpm_for_secrets", flag_text(settings.require_tpm_for_secrets));
    set_config("strict_zero_knowledge_mode", flag_text(settings.strict_zero_knowledge_mode));
    set_config("disable_recovery_reset", flag_text(settings.disable_recovery_reset));
    set_config("recipient_bound_shares", flag_text(settings.recipient_bound_shares));
    set_config("policy_preview_extensions", core::to_lower_ascii(core::trim(settings.preview_extensions)));
    set_config("central_management_url", core::trim(settings.central_management_url));
    // An empty trimmed token clears the stored token; any other value goes through set_config,
    // which seals it.
    set_config("central_management_token", core::trim(settings.central_management_token));
}

MailSettings load_mail_settings()
{
    MailSettings settings;
    settings.host = get_config("mail_host");
    settings.port = get_config("mail_port", "587");
    settings.username = get_config("mail_user");
    settings.password = get_config("mail_pass");
    settings.sender = get_config("mail_from");
    settings.tls = get_config("mail_tls", "1") == "1";
    return settings;
}

void save_mail_settings(std::string_view host,
                        std::string_view port,
                        std::string_view username,
                        std::string_view password,
                        std::string_view sender,
                        bool tls)
{
    set_config("mail_host", core::trim(host));
    set_config("mail_port", core::trim(port));
    set_config("mail_user", core::trim(username));
    // Stored untrimmed, so leading or trailing blanks that belong to the password survive.
    set_config("mail_pass", password);
    set_config("mail_from", core::trim(sender));
    set_config("mail_tls", flag_text(tls));
}

core::Json export_app_settings()
{
    core::Json config = core::Json::object();
    run_read([&](Connection& conn) {
        for (const Row& row : conn.query(SELECT_ALL_CONFIG_SQL)) {
            const std::string key = row.text("config_key");
            // Filtered by name only, so the signature row and any key outside the master list are
            // exported too.
            if (!is_secret_config_key(key)) {
                config[key] = row.text("config_value");
            }
        }
    });
    core::Json payload = core::Json::object();
    payload["config"] = std::move(config);
    return payload;
}

SettingsImportResult import_known_settings(const core::Json& payload)
{
    // Checked as a whole first, so a malformed payload changes nothing.
    if (!payload.is_object()) {
        throw core::Error("Invalid settings payload");
    }
    SettingsImportResult result;
    const auto found = payload.find("config");
    // A record without 'config' is a valid empty import: nothing is applied and nothing is
    // skipped.
    if (found == payload.end()) {
        return result;
    }
    if (!found->is_object()) {
        throw core::Error("Invalid settings payload");
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : found->items()) {
        // Refused and unknown keys are only reported; accepted values are converted to text before
        // any write begins.
        if (is_import_refused_key(key) || !find_config_key(key)) {
            result.skipped.push_back(key);
            continue;
        }
        pairs.emplace_back(key, import_value_text(value));
    }
    // With nothing to write, neither the secret store nor the database is touched.
    if (pairs.empty()) {
        return result;
    }
    // Fetched before run_write so the secret store is never asked while the write lock is held; a
    // store that does not answer throws here, before any row changes.
    const detail::SignatureMaterial material = detail::fetch_signature_material();
    run_write([&](Connection& conn) {
        for (const auto& [key, value] : pairs) {
            detail::write_config_row(conn, key, value);
        }
        // Re-signing inside the same transaction keeps the signature matched to the new values,
        // and a failure drops the writes and the signature together.
        detail::resign_config(conn, material);
    });
    for (auto& pair : pairs) {
        result.applied.push_back(std::move(pair.first));
    }
    return result;
}

std::string get_or_create_audit_signing_key()
{
    std::string key = get_config("audit_signing_key");
    if (!key.empty()) {
        return key;
    }
    // Drawn only when the stored key is empty, so a key that was set to empty text is replaced on
    // next use.
    key = core::to_hex(core::random_secret(core::KEY_LEN));
    set_config("audit_signing_key", key);
    // Two first uses at once both draw a key; hand back the one that stayed.
    return get_config("audit_signing_key");
}

} // namespace store
