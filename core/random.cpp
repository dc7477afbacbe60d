/*
 * Wraps OpenSSL's RAND_bytes in one checked helper that all three public functions share, filling
 * plain byte vectors, SecureBytes secrets, or a uniformly drawn bounded integer.
 */
#include "core/random.h"

#include "core/errors.h"

#include <openssl/rand.h>

#include <cassert>
#include <limits>

namespace core {
namespace {

void fill(std::uint8_t* out, std::size_t count)
{
    // RAND_bytes takes an int count, so a larger request is refused rather than truncated.
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Error("Random request too large");
    }
    // A zero count skips the generator.
    if (count > 0 && RAND_bytes(out, static_cast<int>(count)) != 1) {
        throw Error("Secure random generator unavailable");
    }
}

} // namespace

std::vector<std::uint8_t> random_bytes(std::size_t count)
{
    std::vector<std::uint8_t> out(count);
    fill(out.data(), count);
    return out;
}

SecureBytes random_secret(std::size_t count)
{
    SecureBytes out(count);
    fill(out.data(), count);
    return out;
}

std::uint32_t random_below(std::uint32_t bound)
{
    assert(bound > 0);
    // Reject the top slice that would make low values more likely.
    const std::uint32_t limit =
        std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
    for (;;) {
        std::uint32_t v = 0;
        fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
        // For bound 10, limit is 4294967290, so each remainder covers exactly 429496729 accepted
        // values and the last six are redrawn.
        if (v < limit) {
            return v % bound;
        }
    }
}

} // namespace core
