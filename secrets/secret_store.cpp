#include "secrets/secret_store.h"

#include "core/environment.h"
#include "core/random.h"
#include "secrets/secret_store_backends.h"

#include <algorithm>

namespace secrets {

namespace detail {

SecretBackend& platform_secret_backend()
{
    // Windows (DPAPI files) and macOS (the login keychain) add their own factory
    // here; every other system reaches the Secret Service through secret-tool.
    static const std::unique_ptr<SecretBackend> backend = make_secret_tool_backend();
    return *backend;
}

} // namespace detail

// No operation lets an exception out: callers treat the secret store as a best
// effort and decide for themselves what a missing secret means.

bool store_secret(std::string_view slot, core::ByteView secret)
{
    try {
        return detail::platform_secret_backend().store(slot, secret);
    } catch (...) {
        return false;
    }
}

std::optional<core::SecureBytes> load_secret(std::string_view slot)
{
    SecretLookup found = lookup_secret(slot);
    if (found.status != SecretLookupStatus::found) {
        return std::nullopt;
    }
    return std::move(found.secret);
}

SecretLookup lookup_secret(std::string_view slot)
{
    try {
        return detail::platform_secret_backend().lookup(slot);
    } catch (...) {
        return {};
    }
}

bool clear_secret(std::string_view slot)
{
    if (core::trim(slot).empty()) {
        return true;
    }
    try {
        return detail::platform_secret_backend().clear(slot);
    } catch (...) {
        return false;
    }
}

std::string secret_store_status(std::string_view /*slot*/)
{
    try {
        return detail::platform_secret_backend().status();
    } catch (...) {
        return std::string(SECRET_STORE_UNAVAILABLE);
    }
}

SecretStoreProbe probe_secret_store()
{
    constexpr std::string_view probe_slot = "__tarnwick_secret_store_probe__";
    SecretStoreProbe probe;
    probe.message = std::string(MSG_SECRET_STORE_NOT_ANSWERING);
    if (secret_store_status() == SECRET_STORE_UNAVAILABLE) {
        return probe;
    }
    // A store that only answers look-ups (a locked keyring, for example) cannot
    // keep the keys that setup is about to create, so the probe writes for real.
    const core::SecureBytes token = core::random_secret(16);
    if (!store_secret(probe_slot, core::view(token))) {
        return probe;
    }
    const SecretLookup back = lookup_secret(probe_slot);
    (void)clear_secret(probe_slot);
    if (back.status == SecretLookupStatus::found &&
        std::equal(back.secret.begin(), back.secret.end(), token.begin(), token.end())) {
        probe.available = true;
        probe.message.clear();
    }
    return probe;
}

bool is_internal_slot(std::string_view slot)
{
    return core::trim(slot).substr(0, 2) == "__";
}

} // namespace secrets
