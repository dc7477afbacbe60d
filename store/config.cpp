#include "store/config.h"

#include "store/db.h"

namespace store {
namespace {

constexpr std::string_view SELECT_CONFIG_SQL = "SELECT config_value FROM app_config WHERE config_key = ?";
constexpr std::string_view UPSERT_CONFIG_SQL =
    "INSERT INTO app_config (config_key, config_value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(config_key) DO UPDATE SET config_value = excluded.config_value, updated_at = excluded.updated_at";

constexpr std::string_view SIGNATURE_KEY = "__critical_config_sig";

} // namespace

namespace detail {

std::optional<std::string> read_config_row(Connection& conn, std::string_view key)
{
    if (auto row = conn.query_one(SELECT_CONFIG_SQL, {key})) {
        return row->text("config_value");
    }
    return std::nullopt;
}

void write_config_row(Connection& conn, std::string_view key, std::string_view value)
{
    conn.execute(UPSERT_CONFIG_SQL, {key, value, utc_now()});
}

void after_config_write(Connection& /*conn*/, std::string_view /*key*/)
{
    // The signature of the critical settings is computed here once the
    // secret store can hold its key.
}

} // namespace detail

std::string get_config(std::string_view key, std::string_view default_value)
{
    return run_read([&](Connection& conn) {
        auto value = detail::read_config_row(conn, key);
        return value ? *value : std::string(default_value);
    });
}

void set_config(std::string_view key, std::string_view value)
{
    run_write([&](Connection& conn) {
        detail::write_config_row(conn, key, value);
        if (key != SIGNATURE_KEY) {
            detail::after_config_write(conn, key);
        }
    });
}

} // namespace store
