/*
 * Assembles two read-only JSON reports for management views. get_management_summary gathers
 * controls, posture, managed users, trusted devices and recent policy snapshots from separate
 * store calls. Each call uses its own connection, so the sections are not one consistent read.
 * export_metadata_snapshot collects settings, collection metadata and whether an audit signing key
 * is stored, and stamps the result with a random id and the current time.
 */
#include "core/encoding.h"
#include "core/environment.h"
#include "core/random.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"

namespace store {

namespace {

constexpr int SUMMARY_SNAPSHOT_COUNT = 10;
constexpr std::string_view AUDIT_KEY_CONFIG = "audit_signing_key";

// Copies every EnterpriseControls field under its own name, so a field added there needs a line
// here to appear in the summary.
core::Json to_json(const EnterpriseControls& c)
{
    return core::Json{{"air_gapped_mode", c.air_gapped_mode},
                      {"offline_mfa_enabled", c.offline_mfa_enabled},
                      {"require_tpm_for_secrets", c.require_tpm_for_secrets},
                      {"strict_zero_knowledge_mode", c.strict_zero_knowledge_mode},
                      {"disable_recovery_reset", c.disable_recovery_reset},
                      {"recipient_bound_shares", c.recipient_bound_shares},
                      {"preview_extensions", c.preview_extensions},
                      {"central_management_url", c.central_management_url},
                      {"central_management_token", c.central_management_token}};
}

core::Json to_json(const PerformanceControls& c)
{
    return core::Json{{"chunk_size_mb", c.chunk_size_mb}, {"ram_open_mb", c.ram_open_mb}};
}

core::Json to_json(const ZeroKnowledgePosture& p)
{
    return core::Json{{"server_side_plaintext", p.server_side_plaintext},
                      {"local_first_workspace", p.local_first_workspace},
                      {"container_gate_enabled", p.container_gate_enabled},
                      {"offline_verification_available", p.offline_verification_available},
                      {"mail_required_for_verification", p.mail_required_for_verification},
                      {"recovery_present", p.recovery_present},
                      {"strict_zero_knowledge", p.strict_zero_knowledge},
                      {"notes", p.notes}};
}

// A random version-4 UUID as 32 lower-case hex digits.
std::string random_snapshot_id()
{
    auto bytes = core::random_bytes(16);
    // The high nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant; the other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    // Sixteen bytes give 32 hex digits with no hyphens.
    return core::to_hex(bytes);
}

} // namespace

core::Json get_management_summary()
{
    core::Json summary = core::Json::object();
    summary["enterprise_controls"] = to_json(get_enterprise_controls());
    summary["performance_controls"] = to_json(get_performance_controls());
    summary["zero_knowledge_posture"] = to_json(get_zero_knowledge_posture());
    summary["managed_users"] = rows_to_json(list_managed_users());
    summary["trusted_devices"] = rows_to_json(list_trusted_devices());
    // Only the newest SUMMARY_SNAPSHOT_COUNT snapshots are included; list_policy_snapshots would
    // clamp the count anyway.
    summary["policy_snapshots"] = rows_to_json(list_policy_snapshots(SUMMARY_SNAPSHOT_COUNT));
    return summary;
}

core::Json export_metadata_snapshot()
{
    core::Json snapshot = core::Json::object();
    // The settings export already leaves every secret-bearing key out.
    snapshot["settings"] = export_app_settings();
    core::Json collections = core::Json::array();
    for (const auto& collection : list_collections()) {
        // Only these four fields of each collection are exported.
        collections.push_back({{"id", collection.id},
                               {"collection_name", collection.collection_name},
                               {"created_at", collection.created_at},
                               {"item_count", collection.item_count}});
    }
    snapshot["collections"] = std::move(collections);
    // Presence is read from the raw row, so the key is never even unsealed here.
    snapshot["audit_signing_key_present"] = run_read([](Connection& conn) {
        const auto stored = detail::read_config_row(conn, AUDIT_KEY_CONFIG);
        // A stored value made only of whitespace counts as absent.
        return stored.has_value() && !core::trim(*stored).empty();
    });
    // Random per call, so two exports of unchanged data still differ in snapshot_id and
    // created_at.
    snapshot["snapshot_id"] = random_snapshot_id();
    snapshot["created_at"] = utc_now();
    return snapshot;
}

} // namespace store
