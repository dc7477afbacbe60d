#pragma once

#include "core/secure_memory.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core {

/// Bytes from the operating system's cryptographic generator (OpenSSL RAND_bytes).
/// Throws core::Error when the generator fails; never returns weak bytes.
std::vector<std::uint8_t> random_bytes(std::size_t count);
SecureBytes random_secret(std::size_t count);
/// A uniform integer in [0, bound) without modulo bias; bound must be > 0.
std::uint32_t random_below(std::uint32_t bound);

} // namespace core
