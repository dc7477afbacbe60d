#include "core/secure_memory.h"

#include <openssl/crypto.h>

#include <sys/mman.h>

namespace core {
namespace detail {

void cleanse(void* ptr, std::size_t len) noexcept
{
    if (ptr != nullptr && len > 0) {
        OPENSSL_cleanse(ptr, len);
    }
}

void lock_pages(void* ptr, std::size_t len) noexcept
{
    // Best effort: RLIMIT_MEMLOCK is small for ordinary users, and a secret
    // that cannot be locked is still wiped on release.
    if (ptr != nullptr && len > 0) {
        (void)::mlock(ptr, len);
    }
}

void unlock_pages(void* ptr, std::size_t len) noexcept
{
    if (ptr != nullptr && len > 0) {
        (void)::munlock(ptr, len);
    }
}

} // namespace detail

SecureBytes secure_from(std::string_view text)
{
    return SecureBytes(text.begin(), text.end());
}

void wipe(std::string& text) noexcept
{
    detail::cleanse(text.data(), text.size());
    text.clear();
}

} // namespace core
