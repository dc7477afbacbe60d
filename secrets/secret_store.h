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
/// Callers that would act on an empty slot (draw a new key, for example) use
/// lookup_secret instead, which tells an empty slot from a store that did not answer.
[[nodiscard]] std::optional<core::SecureBytes> load_secret(std::string_view slot);

/// What one look-up found out.
enum class SecretLookupStatus {
    /// The slot holds a secret, given in `secret`.
    found,
    /// The store answered and has no item for the slot.
    missing,
    /// The store exists but gave no answer: a locked keyring whose unlock prompt
    /// was dismissed, a time-out, an error, or an item that cannot be decoded.
    /// The slot may well hold a secret, so nothing may be put in its place.
    no_answer,
    /// There is no secret store on this system at all.
    no_store,
};

struct SecretLookup
{
    SecretLookupStatus status = SecretLookupStatus::no_answer;
    /// The secret when `status` is found, else empty.
    core::SecureBytes secret;
};

/// Looks `slot` up and says whether the store answered. Never throws.
[[nodiscard]] SecretLookup lookup_secret(std::string_view slot);

/// Removes the secret of `slot`. True on success or when there was nothing to
/// remove; true at once for a blank slot name.
bool clear_secret(std::string_view slot);

/// Which protection is available: "dpapi", "dpapi+tpm", "keychain",
/// "secret-service" or "unavailable". The slot does not change the answer.
std::string secret_store_status(std::string_view slot = {});

/// The message shown when no secret store answers.
inline constexpr std::string_view MSG_SECRET_STORE_NOT_ANSWERING =
    "Tarnwick needs the desktop's secret store (GNOME Keyring, KWallet or another Secret Service) to keep "
    "its keys, and none answered. Install or unlock one, then try again.";

/// Result of probe_secret_store().
struct SecretStoreProbe
{
    /// A secret was stored, read back and removed again.
    bool available = false;
    /// Empty when available; otherwise MSG_SECRET_STORE_NOT_ANSWERING.
    std::string message;
};

/// Checks that a secret store is there and accepts secrets, by storing, reading
/// back and clearing a throw-away secret in a slot of its own. First-run setup
/// asks this before it creates anything that needs the store. May block as long
/// as a store or unlock prompt takes (each call is bounded). Never throws.
[[nodiscard]] SecretStoreProbe probe_secret_store();

/// Whether `slot` is one of the program's own slots (they begin with "__"),
/// which no owner account may use as its slot.
[[nodiscard]] bool is_internal_slot(std::string_view slot);

namespace detail {

/// One platform's implementation. The platform is chosen once, by the
/// operating system, so callers never see which one serves them.
class SecretBackend
{
public:
    virtual ~SecretBackend() = default;
    virtual bool store(std::string_view slot, core::ByteView secret) = 0;
    virtual SecretLookup lookup(std::string_view slot) = 0;
    virtual bool clear(std::string_view slot) = 0;
    virtual std::string status() = 0;
};

/// The backend of the running system.
SecretBackend& platform_secret_backend();

} // namespace detail

} // namespace secrets
