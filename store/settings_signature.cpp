#include "core/crypto.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "store/db.h"
#include "store/settings.h"

namespace store {

namespace {

constexpr std::string_view SELECT_ALL_CONFIG_SQL =
    "SELECT config_key, config_value FROM app_config ORDER BY config_key";

constexpr std::string_view REASON_BASELINE = "baseline-created";
constexpr std::string_view REASON_OK = "ok";
constexpr std::string_view REASON_MISMATCH = "config-signature-mismatch";

std::string compute_signature(Connection& conn, const detail::SignatureMaterial& material)
{
    const std::string payload = detail::build_signature_payload(conn, material.sealing_key);
    return core::to_hex(core::hmac_sha256(core::view(material.signing.bytes), core::as_bytes(payload)));
}

} // namespace

namespace detail {

std::string build_signature_payload(Connection& conn, const std::optional<core::SecureBytes>& sealing_key)
{
    core::Json signed_values = core::Json::object();
    for (const Row& row : conn.query(SELECT_ALL_CONFIG_SQL)) {
        const std::string key = row.text("config_key");
        if (key == CONFIG_SIGNATURE_KEY || key == LEGACY_SIGNING_SEED_KEY || !is_signed_config_key(key)) {
            continue;
        }
        std::string value = row.text("config_value");
        // A sealed value whose key is gone is still covered, as the text that
        // is stored, so that settings stay writable and any change to that text
        // is still detected.
        if (is_secret_config_key(key) && is_sealed_config_value(value) && sealing_key) {
            if (auto plain = open_sealed_config_value(key, value, core::view(*sealing_key))) {
                value = std::move(*plain);
            }
        }
        signed_values[key] = std::move(value);
    }
    // Sorted keys, "," and ":" with no blanks, ASCII only with lower-case \u
    // escapes: the exact bytes that signatures of earlier installations cover.
    return core::dump_json(signed_values, core::JSON_COMPACT_SORTED);
}

void resign_config(Connection& conn, const SignatureMaterial& material)
{
    write_config_row(conn, CONFIG_SIGNATURE_KEY, compute_signature(conn, material));
}

} // namespace detail

ConfigSignatureResult verify_config_signature()
{
    // Fetched before the write lock: a secret-store call may wait for an unlock
    // prompt far longer than other writers wait for the lock.
    std::optional<detail::SignatureMaterial> material;
    try {
        material = detail::fetch_signature_material();
    } catch (const SecretStoreNotAnswering&) {
        ConfigSignatureResult result;
        result.available = false;
        result.valid = false;
        result.reason = SIGNATURE_SECRET_STORE_NOT_ANSWERING;
        return result;
    }
    return run_write([&](Connection& conn) {
        ConfigSignatureResult result;
        result.available = true;
        const std::string expected = compute_signature(conn, *material);
        result.secret_source = std::string(material->signing.source);
        const auto stored = detail::read_config_row(conn, CONFIG_SIGNATURE_KEY);
        if (!stored || core::trim(*stored).empty()) {
            detail::write_config_row(conn, CONFIG_SIGNATURE_KEY, expected);
            result.valid = true;
            result.reason = REASON_BASELINE;
            return result;
        }
        // Byte comparison in constant time; a stored text of another length or
        // with non-ASCII characters simply does not match.
        result.valid =
            core::constant_time_equal(core::as_bytes(core::trim(*stored)), core::as_bytes(expected));
        result.reason = result.valid ? REASON_OK : REASON_MISMATCH;
        return result;
    });
}

} // namespace store
