// Fuzz target: a settings file as the import reads it: parsed as JSON, then
// written through the import of the window (known keys only, one
// transaction). Each input works on the same scratch data folder, so later
// inputs meet what earlier ones stored.
//
// Aborts when the import fails with anything but core::Error (the store's
// errors derive from it), or when the stored settings no longer verify.

#include "core/errors.h"
#include "core/json_text.h"
#include "store/settings.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)fuzz::scratch();
    core::Json payload;
    try {
        payload = core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const core::Error&) {
        return 0;
    }
    try {
        (void)store::import_known_settings(payload);
    } catch (const core::Error&) {
        return 0;
    } catch (...) {
        std::abort();
    }
    // Every write re-signs the critical settings with this process's secret.
    try {
        if (!store::verify_config_signature().valid) {
            std::abort();
        }
    } catch (const core::Error&) {
        std::abort();
    }
    return 0;
}
