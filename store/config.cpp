#include "store/config.h"

#include "store/db.h"
#include "store/settings.h"

namespace store {
namespace {

constexpr std::string_view SELECT_CONFIG_SQL = "SELECT config_value FROM app_config WHERE config_key = ?";
constexpr std::string_view UPSERT_CONFIG_SQL =
    "INSERT INTO app_config (config_key, config_value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(config_key) DO UPDATE SET config_value = excluded.config_value, updated_at = "
    "excluded.updated_at";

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

} // namespace detail

std::string get_config(std::string_view key, std::string_view default_value)
{
    const auto stored = run_read([&](Connection& conn) { return detail::read_config_row(conn, key); });
    if (!stored) {
        return std::string(default_value);
    }
    if (!is_secret_config_key(key)) {
        return *stored;
    }
    // A secret that can no longer be opened (keyring reset, a database from
    // another machine, a keyring that did not answer) reads as unset, so that
    // the environment, a default or the owner's new entry can take its place.
    return detail::read_secret_config_value(key, *stored).value_or(std::string(default_value));
}

void set_config(std::string_view key, std::string_view value)
{
    // Sealed and signing secrets fetched before the transaction opens: the
    // secret store may start a child process that waits for an unlock prompt,
    // which must not hold the database's write lock meanwhile.
    std::string stored =
        is_secret_config_key(key) ? detail::seal_config_value(key, value) : std::string(value);
    std::optional<detail::SignatureMaterial> material;
    if (key != CONFIG_SIGNATURE_KEY) {
        material = detail::fetch_signature_material();
    }
    run_write([&](Connection& conn) {
        detail::write_config_row(conn, key, stored);
        if (material) {
            detail::resign_config(conn, *material);
        }
    });
}

} // namespace store
