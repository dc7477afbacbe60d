#include "core/crypto.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/random.h"
#include "secrets/secret_store.h"
#include "store/settings.h"

#include <mutex>
#include <optional>

namespace store::detail {

namespace {

// Marks a value sealed by this store; anything else in a secret-bearing row is
// plain text that an earlier store wrote and is read as it stands.
constexpr std::string_view SEALED_PREFIX = "sealed:v1:";

struct SecretCache
{
    std::mutex mutex;
    std::optional<core::SecureBytes> signing_secret;
    std::string_view signing_source;
    std::optional<core::SecureBytes> sealing_key;
};

// One secret-store call per secret per process instead of one per settings
// write: each call starts a child process, and a setter writes up to nine keys.
SecretCache& cache()
{
    static SecretCache instance;
    return instance;
}

std::optional<core::SecureBytes> stored_key_of_size(std::string_view slot, std::size_t size)
{
    auto loaded = secrets::load_secret(slot);
    if (loaded && loaded->size() == size) {
        return loaded;
    }
    return std::nullopt;
}

/// The sealing key; drawn and handed to the secret store when `create` is set
/// and none exists. nullopt when the secret store cannot provide one.
std::optional<core::SecureBytes> sealing_key(bool create)
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.sealing_key) {
        return c.sealing_key;
    }
    if (auto existing = stored_key_of_size(SETTINGS_SEALING_SLOT, core::KEY_LEN)) {
        c.sealing_key = std::move(existing);
        return c.sealing_key;
    }
    if (!create) {
        return std::nullopt;
    }
    const core::SecureBytes fresh = core::random_secret(core::KEY_LEN);
    if (!secrets::store_secret(SETTINGS_SEALING_SLOT, core::view(fresh))) {
        return std::nullopt;
    }
    // Use what the store hands back, not what we drew: a key that cannot be read
    // back would seal values that no later start could open, and if another
    // process stored its own key at the same moment, its key is the one that stays.
    c.sealing_key = stored_key_of_size(SETTINGS_SEALING_SLOT, core::KEY_LEN);
    return c.sealing_key;
}

std::string seed_text(Connection& conn)
{
    const auto stored = read_config_row(conn, LEGACY_SIGNING_SEED_KEY);
    if (!stored || core::trim(*stored).empty()) {
        return {};
    }
    try {
        return unseal_config_value(LEGACY_SIGNING_SEED_KEY, *stored);
    } catch (const core::Error&) {
        // An unreadable seed is as good as none: the next step draws a new secret.
        return {};
    }
}

} // namespace

bool is_sealed_config_value(std::string_view stored)
{
    return stored.substr(0, SEALED_PREFIX.size()) == SEALED_PREFIX;
}

std::string seal_config_value(std::string_view key, std::string_view plain)
{
    if (core::trim(plain).empty()) {
        return std::string(plain);
    }
    const auto seal_key = sealing_key(/*create=*/true);
    if (!seal_key) {
        throw Error("Cannot save " + std::string(key) +
                    ": no system secret store is available to protect it (on Linux, install secret-tool and "
                    "unlock a Secret Service keyring); secret settings are never stored in the clear");
    }
    const core::Bytes nonce = core::random_bytes(core::NONCE_LEN);
    // The key name is bound as associated data, so a sealed value copied into
    // another secret-bearing row does not open there.
    const core::Bytes sealed = core::aead_seal(
        core::Aead::Aes256Gcm, core::view(*seal_key), nonce, core::as_bytes(plain), core::as_bytes(key));
    core::Bytes blob(nonce);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return std::string(SEALED_PREFIX) + core::b64e(blob);
}

std::string unseal_config_value(std::string_view key, std::string_view stored)
{
    if (!is_sealed_config_value(stored)) {
        return std::string(stored);
    }
    const std::string unreadable = "The protected setting " + std::string(key) +
                                   " cannot be read: its key is missing from the system secret store or the "
                                   "stored value was altered";
    const auto seal_key = sealing_key(/*create=*/false);
    if (!seal_key) {
        throw Error(unreadable);
    }
    core::Bytes blob;
    try {
        blob = core::b64d(stored.substr(SEALED_PREFIX.size()));
    } catch (const core::Error&) {
        throw Error(unreadable);
    }
    if (blob.size() < core::NONCE_LEN + core::TAG_LEN) {
        throw Error(unreadable);
    }
    const core::ByteView all(blob);
    try {
        const core::SecureBytes plain = core::aead_open(core::Aead::Aes256Gcm,
                                                        core::view(*seal_key),
                                                        all.first(core::NONCE_LEN),
                                                        all.subspan(core::NONCE_LEN),
                                                        core::as_bytes(key));
        return std::string(core::as_text(plain));
    } catch (const core::AuthenticationError&) {
        throw Error(unreadable);
    }
}

SigningSecret obtain_signing_secret(Connection& conn)
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.signing_secret) {
        return {*c.signing_secret, c.signing_source};
    }
    if (auto stored = secrets::load_secret(SIGNING_SECRET_SLOT); stored && !stored->empty()) {
        c.signing_secret = std::move(stored);
        c.signing_source = SIGNING_SECRET_FROM_STORE;
        return {*c.signing_secret, c.signing_source};
    }
    // The seed lives in the database, which can change under a running process,
    // so it is read afresh each time rather than cached.
    if (std::string seed = seed_text(conn); !seed.empty()) {
        SigningSecret result{core::secure_from(seed), SIGNING_SECRET_FROM_LEGACY_SEED};
        core::wipe(seed);
        return result;
    }
    core::SecureBytes fresh = core::random_secret(core::KEY_LEN);
    if (secrets::store_secret(SIGNING_SECRET_SLOT, core::view(fresh))) {
        auto stored = secrets::load_secret(SIGNING_SECRET_SLOT);
        c.signing_secret = (stored && !stored->empty()) ? std::move(*stored) : std::move(fresh);
        c.signing_source = SIGNING_SECRET_FROM_STORE;
    } else {
        // Nowhere safe to keep it: it lives in this process only, and the
        // verification result says so, because the next start cannot verify.
        c.signing_secret = std::move(fresh);
        c.signing_source = SIGNING_SECRET_PROCESS_ONLY;
    }
    return {*c.signing_secret, c.signing_source};
}

void forget_cached_secrets()
{
    SecretCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.signing_secret.reset();
    c.signing_source = {};
    c.sealing_key.reset();
}

} // namespace store::detail
