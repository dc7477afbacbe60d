/*
 * Holds the fixed layout of the window's buttons and menus: the toolbar and quick-action keys in
 * creation order, each menu's entries, and the arithmetic that places the button with a given
 * creation index in its grid. Callers create buttons in key order and ask for each button's cell
 * by the same index, so reordering a key list moves the buttons in the grid. Every table is
 * constant and returned by reference.
 */
#include "desktop/ui_actions.h"

namespace desktop {

namespace {

constexpr int PRIMARY_ACTION_COLUMNS = 5;
constexpr int QUICK_ACTION_COLUMNS = 3;
// The name, risk and session rows of the quick-action panel sit above its buttons.
constexpr int QUICK_ACTION_FIRST_ROW = 3;

constexpr std::array<std::string_view, 29> PRIMARY_ACTION_KEYS{
    "import_files",       "delete_file",     "bulk_delete",   "share_file",       "share_viewer",
    "trusted_recipients", "secure_search",   "manage_tags",   "add_collection",   "backup",
    "check_updates",      "open_preview",    "open_external", "relock_open_file", "resume_jobs",
    "pause_job",          "retry_job",       "cancel_job",    "restore_version",  "export_audit",
    "settings_export",    "health_check",    "log_viewer",    "device_trust",     "diagnostics_export",
    "recovery_wizard",    "background_mode", "panic_lock",    "refresh",
};

constexpr std::array<std::string_view, 6> QUICK_ACTION_KEYS{
    "open_preview",
    "decrypt_file",
    "open_external",
    "share_file",
    "restore_version",
    "delete_file",
};

constexpr std::array<MenuEntry, 15> FILE_MENU{{
    {"import_files", {}},
    {"delete_file", {}},
    {"bulk_delete", {}},
    {"share_file", {}},
    {"share_packages", {}},
    {"secure_search", {}},
    {"refresh", {}},
    {"check_updates", {}},
    {"settings_export", {}},
    {"import_settings", "Import Settings"},
    {"backup_wizard", "Backup Wizard"},
    {"restore_backup", "Restore Backup"},
    {"secure_notes", {}},
    {"password_vault", {}},
    {"scan_import_wizard", {}},
}};

constexpr std::array<MenuEntry, 13> ADMIN_MENU{{
    {"policy_settings", {}},
    {"mail_title", {}},
    {"production_mode", {}},
    {"container_prep", {}},
    {"panic_lock", {}},
    {"device_trust", {}},
    {"central_management", {}},
    {"trusted_recipients", {}},
    {"auto_lock_settings", {}},
    {"file_policy_rules", {}},
    {"recovery_wizard", {}},
    {"background_mode", {}},
    {"compliance_report", {}},
}};

constexpr std::array<MenuEntry, 5> HELP_MENU{{
    {"getting_started", {}},
    {"language", {}},
    {"health_check", {}},
    {"log_viewer", {}},
    {"diagnostics_export", {}},
}};

} // namespace

int primary_action_columns()
{
    return PRIMARY_ACTION_COLUMNS;
}

int quick_action_columns()
{
    return QUICK_ACTION_COLUMNS;
}

const std::array<std::string_view, 29>& primary_action_keys()
{
    return PRIMARY_ACTION_KEYS;
}

const std::array<std::string_view, 6>& quick_action_keys()
{
    return QUICK_ACTION_KEYS;
}

GridCell primary_action_cell(std::size_t index)
{
    const auto i = static_cast<int>(index);
    // Row-major placement over five columns. Index 13 gives row 13 / 5 = 2 and column 13 % 5 = 3,
    // and the 29 keys fill rows 0 to 5, with four buttons in the last row.
    return {i / PRIMARY_ACTION_COLUMNS, i % PRIMARY_ACTION_COLUMNS};
}

GridCell quick_action_cell(std::size_t index)
{
    const auto i = static_cast<int>(index);
    // The same placement over three columns, pushed down three rows. Index 4 lands on row 3 + 4 /
    // 3 = 4, column 4 % 3 = 1, and index 0 lands on row 3, column 0.
    return {QUICK_ACTION_FIRST_ROW + i / QUICK_ACTION_COLUMNS, i % QUICK_ACTION_COLUMNS};
}

const std::array<MenuLayout, 3>& menu_layouts()
{
    // Each layout's entries view one of the constant menu arrays above, which live for the whole
    // run, so the spans stay valid.
    static const std::array<MenuLayout, 3> menus{{
        {"menu_file", FILE_MENU},
        {"menu_admin", ADMIN_MENU},
        {"menu_help", HELP_MENU},
    }};
    return menus;
}

} // namespace desktop
