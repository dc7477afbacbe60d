// Fuzz target: the "kdf_params" member a container header and a job record
// carry, and everything that judges recorded costs before a derivation: the
// ceilings, scrypt's own parameter rules, the comparison with this
// installation's costs and the estimate of time and memory.
//
// Aborts when a record that parses does not survive a rewrite, or when a
// cost passes the ceilings but scrypt would still refuse it.

#include "core/container_format.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/kdf.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)fuzz::scratch();
    core::KdfParams params;
    try {
        params = core::parse_kdf_params(
            core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const core::Error&) {
        return 0;
    }
    if (core::parse_kdf_params(core::parse_json(core::dump_json(core::kdf_params_json(params)))) != params) {
        std::abort();
    }
    const auto beyond = core::kdf_params_beyond_limits(params);
    if (!beyond && params.scrypt_n && params.scrypt_r && params.scrypt_p &&
        core::scrypt_parameter_problem(*params.scrypt_n, *params.scrypt_r, *params.scrypt_p)) {
        std::abort();
    }
    (void)core::scrypt_memory_bytes(
        params.scrypt_n.value_or(0), params.scrypt_r.value_or(0), params.scrypt_p.value_or(0));
    // Judged against the costs a default installation writes, as a reader would.
    const core::KdfParams own = core::kdf_params_for(core::KDF_PROFILE_MULTI_V1, core::KdfSettings{}, 256);
    (void)core::kdf_cost_above_own(params, own);
    if (!beyond) {
        const core::KdfCost cost = core::estimate_kdf_cost(params);
        if (!(cost.seconds >= 0)) {
            std::abort();
        }
    }
    return 0;
}
