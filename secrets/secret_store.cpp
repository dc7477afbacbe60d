#include "secrets/secret_store.h"

#include "core/environment.h"
#include "secrets/secret_store_backends.h"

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
    try {
        return detail::platform_secret_backend().load(slot);
    } catch (...) {
        return std::nullopt;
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

} // namespace secrets
