#include "core/crypto.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/random.h"
#include "secrets/secret_store.h"
#include "store/db.h"
#include "store/settings.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>

namespace store {

namespace {

// Marks a value sealed by this store; anything else in a secret-bearing row is
// plain text that an earlier store wrote and is read as it stands.
constexpr std::string_view SEALED_PREFIX = "sealed:v1:";

constexpr std::string_view SELECT_SEALED_ROWS_SQL = "SELECT config_key, config_value FROM app_config WHERE "
                                                    "config_value GLOB 'sealed:v1:*' ORDER BY config_key";
constexpr std::string_view DELETE_CONFIG_ROW_SQL =
    "DELETE FROM app_config WHERE config_key = ? AND config_value = ?";

constexpr std::string_view NOT_ANSWERING =
    "the system secret store did not answer (a locked keyring, a dismissed unlock prompt or a time-out); "
    "nothing was changed. Unlock the keyring and try again";

// The cache lock guards the copies only: it is never held while the secret
// store or the database is asked, so no path can come back to it while it is held.
struct SecretCache
{
    std::mutex mutex;
    std::optional<core::SecureBytes> signing_secret;
    std::string_view signing_source;
    std::optional<core::SecureBytes> sealing_key;
    std::set<std::string, std::less<>> warned_keys;
    std::function<void(std::string_view)> warning_sink;
};

// One secret-store call per secret per process instead of one per settings
// write: each call starts a child process, and a setter writes up to nine keys.
SecretCache& cache()
{
    static SecretCache instance;
    return instance;
}

std::optional<core::SecureBytes> cached_sealing_key()
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.sealing_key;
}

core::SecureBytes remember_sealing_key(core::SecureBytes key)
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.sealing_key) {
        c.sealing_key = std::move(key);
    }
    return *c.sealing_key;
}

void warn_once(std::string_view key, const std::string& message)
{
    std::function<void(std::string_view)> sink;
    {
        SecretCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (!c.warned_keys.insert(std::string(key)).second) {
            return;
        }
        sink = c.warning_sink;
    }
    if (sink) {
        sink(message);
    }
}

/// The sealing key as the secret store holds it, with what the look-up found out.
/// A key of the wrong size counts as no answer: something is in the slot, so
/// nothing may be stored over it.
secrets::SecretLookup look_up_sealing_key()
{
    if (auto cached = cached_sealing_key()) {
        return {secrets::SecretLookupStatus::found, std::move(*cached)};
    }
    secrets::SecretLookup found = secrets::lookup_secret(SETTINGS_SEALING_SLOT);
    if (found.status != secrets::SecretLookupStatus::found) {
        return found;
    }
    if (found.secret.size() != core::KEY_LEN) {
        return {secrets::SecretLookupStatus::no_answer, {}};
    }
    return {secrets::SecretLookupStatus::found, remember_sealing_key(std::move(found.secret))};
}

/// The secret-bearing rows that hold sealed values, as (key, stored text).
std::vector<std::pair<std::string, std::string>> sealed_rows()
{
    return run_read([](Connection& conn) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const Row& row : conn.query(SELECT_SEALED_ROWS_SQL)) {
            std::string key = row.text("config_key");
            if (is_secret_config_key(key)) {
                rows.emplace_back(std::move(key), row.text("config_value"));
            }
        }
        return rows;
    });
}

std::vector<std::string> sealed_keys_in_database()
{
    std::vector<std::string> keys;
    for (auto& row : sealed_rows()) {
        keys.push_back(std::move(row.first));
    }
    return keys;
}

std::string joined(const std::vector<std::string>& keys)
{
    std::string out;
    for (const auto& key : keys) {
        out += (out.empty() ? "" : ", ") + key;
    }
    return out;
}

/// The key that seals a new value. A new key is drawn only when the secret store
/// answered that it holds none and no sealed value is left in the database: a
/// key that is merely unreachable, or one that sealed values still need, is
/// never replaced, since the values it sealed would be lost for good.
core::SecureBytes sealing_key_for_writing(std::string_view key)
{
    const std::string cannot_save = "Cannot save " + std::string(key) + ": ";
    secrets::SecretLookup found = look_up_sealing_key();
    switch (found.status) {
    case secrets::SecretLookupStatus::found:
        return std::move(found.secret);
    case secrets::SecretLookupStatus::no_store:
        throw Error(cannot_save +
                    "no system secret store is available to protect it (on Linux, install secret-tool and "
                    "unlock a Secret Service keyring); secret settings are never stored in the clear");
    case secrets::SecretLookupStatus::no_answer:
        throw SecretStoreNotAnswering(cannot_save + std::string(NOT_ANSWERING));
    case secrets::SecretLookupStatus::missing:
        break;
    }
    if (const auto sealed = sealed_keys_in_database(); !sealed.empty()) {
        throw Error(cannot_save +
                    "the key that protects secret settings is missing from the system secret store, and the "
                    "database still holds settings sealed with it (" +
                    joined(sealed) +
                    "). No new key is drawn, so they open again if the key comes back; to enter them anew, "
                    "set the unreadable settings aside first. Nothing was changed");
    }
    const core::SecureBytes fresh = core::random_secret(core::KEY_LEN);
    if (!secrets::store_secret(SETTINGS_SEALING_SLOT, core::view(fresh))) {
        throw Error(cannot_save + "the system secret store did not accept a new key; nothing was changed");
    }
    // Use what the store hands back, not what we drew: a key that cannot be read
    // back would seal values that no later start could open, and if another
    // process stored its own key at the same moment, its key is the one that stays.
    found = look_up_sealing_key();
    if (found.status != secrets::SecretLookupStatus::found) {
        throw SecretStoreNotAnswering(cannot_save + std::string(NOT_ANSWERING));
    }
    return std::move(found.secret);
}

std::string seed_text()
{
    const auto stored =
        run_read([](Connection& conn) { return detail::read_config_row(conn, LEGACY_SIGNING_SEED_KEY); });
    if (!stored || core::trim(*stored).empty()) {
        return {};
    }
    // An unreadable seed is as good as none: the next step draws a new secret.
    return detail::read_secret_config_value(LEGACY_SIGNING_SEED_KEY, *stored).value_or(std::string{});
}

} // namespace

namespace detail {

std::optional<std::string>
open_sealed_config_value(std::string_view key, std::string_view stored, core::ByteView seal_key)
{
    core::Bytes blob;
    try {
        blob = core::b64d(stored.substr(SEALED_PREFIX.size()));
    } catch (const core::Error&) {
        return std::nullopt;
    }
    if (blob.size() < core::NONCE_LEN + core::TAG_LEN) {
        return std::nullopt;
    }
    const core::ByteView all(blob);
    try {
        const core::SecureBytes plain = core::aead_open(core::Aead::Aes256Gcm,
                                                        seal_key,
                                                        all.first(core::NONCE_LEN),
                                                        all.subspan(core::NONCE_LEN),
                                                        core::as_bytes(key));
        return std::string(core::as_text(plain));
    } catch (const core::AuthenticationError&) {
        return std::nullopt;
    }
}

bool is_sealed_config_value(std::string_view stored)
{
    return stored.substr(0, SEALED_PREFIX.size()) == SEALED_PREFIX;
}

std::string seal_config_value(std::string_view key, std::string_view plain)
{
    if (core::trim(plain).empty()) {
        return std::string(plain);
    }
    const core::SecureBytes seal_key = sealing_key_for_writing(key);
    const core::Bytes nonce = core::random_bytes(core::NONCE_LEN);
    // The key name is bound as associated data, so a sealed value copied into
    // another secret-bearing row does not open there.
    const core::Bytes sealed = core::aead_seal(
        core::Aead::Aes256Gcm, core::view(seal_key), nonce, core::as_bytes(plain), core::as_bytes(key));
    core::Bytes blob(nonce);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return std::string(SEALED_PREFIX) + core::b64e(blob);
}

std::string unseal_config_value(std::string_view key, std::string_view stored)
{
    if (!is_sealed_config_value(stored)) {
        return std::string(stored);
    }
    const secrets::SecretLookup found = look_up_sealing_key();
    std::optional<std::string> plain;
    if (found.status == secrets::SecretLookupStatus::found) {
        plain = open_sealed_config_value(key, stored, core::view(found.secret));
    }
    if (!plain) {
        throw Error("The protected setting " + std::string(key) +
                    " cannot be read: its key is missing from the system secret store, the store did not "
                    "answer, or the stored value was altered");
    }
    return std::move(*plain);
}

std::optional<std::string> read_secret_config_value(std::string_view key, std::string_view stored)
{
    try {
        return unseal_config_value(key, stored);
    } catch (const Error& e) {
        warn_once(key, std::string(e.what()) + "; it is treated as unset until it is entered again");
        return std::nullopt;
    }
}

SignatureMaterial fetch_signature_material()
{
    // A key already at hand costs nothing, and the value being written may be
    // the first sealed one, which the rows read below do not show yet.
    SignatureMaterial material{obtain_signing_secret(), cached_sealing_key()};
    if (material.sealing_key) {
        return material;
    }
    bool needs_sealing_key = false;
    for (const auto& [key, stored] : sealed_rows()) {
        needs_sealing_key = needs_sealing_key || is_signed_config_key(key);
    }
    if (!needs_sealing_key) {
        return material;
    }
    secrets::SecretLookup found = look_up_sealing_key();
    if (found.status == secrets::SecretLookupStatus::found) {
        material.sealing_key = std::move(found.secret);
    } else if (found.status == secrets::SecretLookupStatus::no_answer) {
        // Signing the sealed texts instead of the values would make the next
        // check, with the keyring open again, report the settings as tampered.
        throw SecretStoreNotAnswering("The settings signature cannot be checked or renewed: " +
                                      std::string(NOT_ANSWERING));
    }
    return material;
}

SigningSecret obtain_signing_secret()
{
    SecretCache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (c.signing_secret) {
            return {*c.signing_secret, c.signing_source};
        }
    }
    const secrets::SecretLookup found = secrets::lookup_secret(SIGNING_SECRET_SLOT);
    const auto remember = [&](core::SecureBytes secret, std::string_view source) -> SigningSecret {
        std::lock_guard lock(c.mutex);
        if (!c.signing_secret) {
            c.signing_secret = std::move(secret);
            c.signing_source = source;
        }
        return {*c.signing_secret, c.signing_source};
    };
    if (found.status == secrets::SecretLookupStatus::found && !found.secret.empty()) {
        return remember(found.secret, SIGNING_SECRET_FROM_STORE);
    }
    // A store that did not answer may well hold the secret: a new one drawn now
    // would be stored over it and every signature would read as tampered.
    if (found.status == secrets::SecretLookupStatus::no_answer) {
        throw SecretStoreNotAnswering("The settings signature cannot be checked or renewed: " +
                                      std::string(NOT_ANSWERING));
    }
    // The seed lives in the database, which can change under a running process,
    // so it is read afresh each time rather than cached.
    if (std::string seed = seed_text(); !seed.empty()) {
        SigningSecret result{core::secure_from(seed), SIGNING_SECRET_FROM_LEGACY_SEED};
        core::wipe(seed);
        return result;
    }
    core::SecureBytes fresh = core::random_secret(core::KEY_LEN);
    if (found.status == secrets::SecretLookupStatus::missing &&
        secrets::store_secret(SIGNING_SECRET_SLOT, core::view(fresh))) {
        auto stored = secrets::load_secret(SIGNING_SECRET_SLOT);
        return remember((stored && !stored->empty()) ? std::move(*stored) : std::move(fresh),
                        SIGNING_SECRET_FROM_STORE);
    }
    // Nowhere safe to keep it: it lives in this process only, and the
    // verification result says so, because the next start cannot verify.
    return remember(std::move(fresh), SIGNING_SECRET_PROCESS_ONLY);
}

void forget_cached_secrets()
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.signing_secret.reset();
    c.signing_source = {};
    c.sealing_key.reset();
    c.warned_keys.clear();
}

} // namespace detail

void set_settings_warning_sink(std::function<void(std::string_view message)> sink)
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.warning_sink = std::move(sink);
}

void warn_settings_once(std::string_view key, const std::string& message) noexcept
{
    try {
        warn_once(key, message);
    } catch (...) {
        // A warning that cannot be delivered must not fail what it warns about.
    }
}

SecretSettingsStatus check_secret_settings()
{
    SecretSettingsStatus status;
    const secrets::SecretLookup found = look_up_sealing_key();
    switch (found.status) {
    case secrets::SecretLookupStatus::found:
        status.sealing_key = SEALING_KEY_PRESENT;
        break;
    case secrets::SecretLookupStatus::missing:
        status.sealing_key = SEALING_KEY_MISSING;
        break;
    case secrets::SecretLookupStatus::no_answer:
        status.sealing_key = SEALING_KEY_NOT_ANSWERING;
        break;
    case secrets::SecretLookupStatus::no_store:
        status.sealing_key = SEALING_KEY_NO_STORE;
        break;
    }
    for (const auto& [key, stored] : sealed_rows()) {
        const bool opens =
            found.status == secrets::SecretLookupStatus::found &&
            detail::open_sealed_config_value(key, stored, core::view(found.secret)).has_value();
        if (!opens) {
            status.unreadable_keys.push_back(key);
        }
    }
    return status;
}

SetAsideResult set_aside_unreadable_secret_settings()
{
    const SecretSettingsStatus status = check_secret_settings();
    if (status.sealing_key == SEALING_KEY_NOT_ANSWERING) {
        throw SecretStoreNotAnswering("The unreadable settings were not set aside: " +
                                      std::string(NOT_ANSWERING));
    }
    SetAsideResult result;
    if (status.unreadable_keys.empty()) {
        return result;
    }
    // The sealed texts stay on disk beside the database, so that nothing is lost
    // if the old key turns up again; they are ciphertext and safe to keep.
    core::Json kept = core::Json::object();
    for (const auto& [key, stored] : sealed_rows()) {
        if (std::find(status.unreadable_keys.begin(), status.unreadable_keys.end(), key) !=
            status.unreadable_keys.end()) {
            kept[key] = stored;
        }
    }
    std::string stamp = utc_now();
    for (char& ch : stamp) {
        if (ch == ':' || ch == '+') {
            ch = '-';
        }
    }
    result.file = get_app_dir() / ("unreadable-settings-" + stamp + ".json");
    const std::string text =
        core::dump_json(core::Json{{"sealed_settings", kept}, {"set_aside_at", utc_now()}});
    const int fd = ::open(result.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error("Cannot write " + result.file.string());
    }
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        throw Error("Cannot write " + result.file.string());
    }
    const detail::SignatureMaterial material = detail::fetch_signature_material();
    run_write([&](Connection& conn) {
        for (const auto& [key, value] : kept.items()) {
            conn.execute(DELETE_CONFIG_ROW_SQL, {key, value.get<std::string>()});
            result.keys.push_back(key);
        }
        detail::resign_config(conn, material);
    });
    log_audit("system",
              "set_aside_settings",
              result.file.string(),
              "success",
              "Unreadable: " + joined(result.keys));
    {
        SecretCache& c = cache();
        std::lock_guard lock(c.mutex);
        c.warned_keys.clear();
    }
    return result;
}

} // namespace store
