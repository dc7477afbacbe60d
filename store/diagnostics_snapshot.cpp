/*
 * Produces a redacted copy of the database for support. VACUUM INTO copies the live file through a
 * lent read connection, and the copy is then opened on its own connection. Every sensitive column
 * and secret setting is cleared inside one transaction, and a final VACUUM rewrites the file.
 */
#include "store/diagnostics_snapshot.h"

#include "store/db.h"
#include "store/settings.h"
#include "store/sqlite.h"

#include <string>
#include <vector>

namespace store {

void write_diagnostics_snapshot(const std::filesystem::path& target)
{
    run_read([&](Connection& conn) { conn.execute("VACUUM INTO ?", {target.string()}); });

    Connection copy = Connection::open(target);
    // DELETE journal mode keeps the copy a single file, and secure_delete makes SQLite overwrite
    // the content of deleted rows.
    copy.exec_script("PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON;");
    {
        Transaction tx(copy);
        copy.execute("UPDATE users SET password_salt = x'', password_hash = x'', recovery_salt = x'', "
                     "recovery_hash = x'', password_wrap_nonce = x'', recovery_wrap_nonce = x'', "
                     "wrapped_account_key_password = x'', wrapped_account_key_recovery = x''");
        copy.execute("UPDATE jobs SET metadata_json = '{}'");
        copy.execute("UPDATE secure_notes SET encrypted_value = ''");
        copy.execute("UPDATE secure_items SET encrypted_value = ''");
        // The addresses are part of unique keys, so each gets a distinct stand-in.
        copy.execute("UPDATE trusted_recipients SET recipient_email = 'redacted-' || id");
        copy.execute("UPDATE managed_users SET email = ''");
        copy.execute("DELETE FROM marketing_interest");
        std::vector<std::string> secret_keys;
        for (const Row& row : copy.query("SELECT config_key FROM app_config")) {
            const std::string key = row.text("config_key");
            // Only keys that is_secret_config_key accepts are blanked; every other setting keeps
            // its value.
            if (is_secret_config_key(key)) {
                secret_keys.push_back(key);
            }
        }
        for (const std::string& key : secret_keys) {
            copy.execute("UPDATE app_config SET config_value = '' WHERE config_key = ?", {key});
        }
        tx.commit();
    }
    // Runs after the commit because SQLite refuses VACUUM inside an open transaction.
    copy.exec_script("VACUUM;");
}

} // namespace store
