#pragma once

// The operating system's store for small secrets (the settings signing secret,
// the signed-in owner's account key, the key that seals secret settings).
// Every operation is best effort: failure is a false result or no value, never
// an exception, and no secret is ever logged or placed on a command line.

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <optional>
#include <string>
#include <string_view>

namespace secrets {

/// The label and service attribute of every item this program keeps; the
/// service name of one slot is this text, a colon and the slot name.
inline constexpr std::string_view SECRET_SERVICE_LABEL = "Tarnwyck";

/// Status words of secret_store_status().
inline constexpr std::string_view SECRET_STORE_DPAPI = "dpapi";
inline constexpr std::string_view SECRET_STORE_DPAPI_TPM = "dpapi+tpm";
inline constexpr std::string_view SECRET_STORE_KEYCHAIN = "keychain";
inline constexpr std::string_view SECRET_STORE_SECRET_SERVICE = "secret-service";
inline constexpr std::string_view SECRET_STORE_UNAVAILABLE = "unavailable";

/// Hands `secret` to the platform store under `slot`, replacing any earlier
/// secret of that slot. True when the platform store accepted it.
[[nodiscard]] bool store_secret(std::string_view slot, core::ByteView secret);

/// The secret of `slot`, or nullopt when the slot is empty or cannot be read.
[[nodiscard]] std::optional<core::SecureBytes> load_secret(std::string_view slot);

/// Removes the secret of `slot`. True on success or when there was nothing to
/// remove; true at once for a blank slot name.
bool clear_secret(std::string_view slot);

/// Which protection is available: "dpapi", "dpapi+tpm", "keychain",
/// "secret-service" or "unavailable". The slot does not change the answer.
std::string secret_store_status(std::string_view slot = {});

namespace detail {

/// One platform's implementation. The platform is chosen once, by the
/// operating system, so callers never see which one serves them.
class SecretBackend
{
public:
    virtual ~SecretBackend() = default;
    virtual bool store(std::string_view slot, core::ByteView secret) = 0;
    virtual std::optional<core::SecureBytes> load(std::string_view slot) = 0;
    virtual bool clear(std::string_view slot) = 0;
    virtual std::string status() = 0;
};

/// The backend of the running system.
SecretBackend& platform_secret_backend();

} // namespace detail

} // namespace secrets
