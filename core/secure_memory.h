#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace core {

namespace detail {
void cleanse(void* ptr, std::size_t len) noexcept;
void lock_pages(void* ptr, std::size_t len) noexcept;
void unlock_pages(void* ptr, std::size_t len) noexcept;
} // namespace detail

/// Allocator for secrets: pages are locked best-effort and the memory is
/// cleansed with OPENSSL_cleanse before it returns to the heap.
template <typename T> struct SecureAllocator
{
    using value_type = T;

    SecureAllocator() noexcept = default;
    template <typename U> SecureAllocator(const SecureAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        auto* ptr = static_cast<T*>(::operator new(n * sizeof(T)));
        detail::lock_pages(ptr, n * sizeof(T));
        return ptr;
    }

    void deallocate(T* ptr, std::size_t n) noexcept
    {
        if (ptr != nullptr) {
            detail::cleanse(ptr, n * sizeof(T));
            detail::unlock_pages(ptr, n * sizeof(T));
        }
        ::operator delete(ptr);
    }

    template <typename U> bool operator==(const SecureAllocator<U>& /*other*/) const noexcept { return true; }
};

/// Bytes that are wiped when released: keys, passwords, plaintext chunks.
/// A vector, not a string, so that no small-buffer copy escapes the wipe.
using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

/// Copies text (a password, a recovery code) into wiped storage.
SecureBytes secure_from(std::string_view text);

/// Views wiped storage as text without copying it.
inline std::string_view as_text(const SecureBytes& bytes) noexcept
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Overwrites a string in place before it is dropped; for the few places where
/// a secret briefly had to live in a std::string (a parsed JSON member, a line read).
void wipe(std::string& text) noexcept;

/// A fixed-size key: move-only, cleansed when destroyed.
template <std::size_t N> class SecretKey
{
public:
    SecretKey() noexcept { m_bytes.fill(0); }
    explicit SecretKey(const std::uint8_t* src) noexcept
    {
        for (std::size_t i = 0; i < N; ++i) {
            m_bytes[i] = src[i];
        }
    }
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept
        : m_bytes(other.m_bytes)
    {
        detail::cleanse(other.m_bytes.data(), N);
    }
    SecretKey& operator=(SecretKey&& other) noexcept
    {
        if (this != &other) {
            m_bytes = other.m_bytes;
            detail::cleanse(other.m_bytes.data(), N);
        }
        return *this;
    }
    ~SecretKey() { detail::cleanse(m_bytes.data(), N); }

    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t* data() noexcept { return m_bytes.data(); }
    const std::uint8_t* data() const noexcept { return m_bytes.data(); }
    SecretKey clone() const noexcept { return SecretKey(m_bytes.data()); }
    SecureBytes to_bytes() const { return SecureBytes(m_bytes.begin(), m_bytes.end()); }

private:
    std::array<std::uint8_t, N> m_bytes;
};

using Key32 = SecretKey<32>;

} // namespace core
