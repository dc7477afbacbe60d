/*
 * Lays out the main window's action buttons and menus as fixed key tables, and decides from plain
 * state which actions show and which are enabled. The tables fix both order and position: a key's
 * index in PRIMARY_ACTION_KEYS or QUICK_ACTION_KEYS becomes its grid cell. Visibility comes from
 * an ActionPolicy through hidden_action_keys and menu_entry_visible. Enablement comes from an
 * ActionState through common_rules_allow, which both the toolbar and the quick-action checks call.
 * Keys are plain strings, so a key absent from a rule set simply passes that rule.
 */
#include "desktop/rules/ui_actions.h"

#include "core/environment.h"

#include <algorithm>

namespace desktop {

namespace {

// Column counts of the two button grids; the cell functions below divide indexes by these.
constexpr int PRIMARY_ACTION_COLUMNS = 5;
constexpr int QUICK_ACTION_COLUMNS = 3;
// The name, risk and session rows of the quick-action panel sit above its buttons.
constexpr int QUICK_ACTION_FIRST_ROW = 3;

// The order here is the on-screen order, row by row; inserting a key shifts every later button's
// cell.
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

// Most entries carry an empty second field; three carry a literal text beside the key.
constexpr std::array<MenuEntry, 17> FILE_MENU{{
    {"import_files", {}},
    {"open_vault_folder", {}},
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
    {"quit", {}},
}};

constexpr std::array<MenuEntry, 14> ADMIN_MENU{{
    {"policy_settings", {}},
    {"mail_title", {}},
    {"sign_in_codes", {}},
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

// The empty key is in no rule set, so needs_sign_in is false for it; code reading this list meets
// a key that names no action.
constexpr std::array<std::string_view, 7> CONTEXT_MENU_KEYS{
    "open_preview",
    "decrypt_file",
    "open_external",
    "",
    "share_file",
    "restore_version",
    "delete_file",
};

// Rule sets of the enablement rule.
constexpr std::array<std::string_view, 26> NEEDS_SIGN_IN{
    "import_files",  "delete_file",      "bulk_delete",        "share_file",      "trusted_recipients",
    "secure_search", "manage_tags",      "add_collection",     "backup",          "open_preview",
    "open_external", "relock_open_file", "resume_jobs",        "pause_job",       "retry_job",
    "cancel_job",    "restore_version",  "export_audit",       "settings_export", "health_check",
    "log_viewer",    "device_trust",     "diagnostics_export", "recovery_wizard", "background_mode",
    "panic_lock",
};
// Menu entries and quick actions whose operation refuses without a sign-in; disabled signed out
// rather than offered and refused.
constexpr std::array<std::string_view, 7> REFUSED_SIGNED_OUT{
    "decrypt_file",
    "scan_import_wizard",
    "policy_settings",
    "production_mode",
    "file_policy_rules",
    "sign_in_codes",
    "share_packages",
};
// These need exactly one selected file: two selected disables them just like none.
constexpr std::array<std::string_view, 7> NEEDS_SINGLE_FILE{
    "share_file",
    "delete_file",
    "manage_tags",
    "open_preview",
    "open_external",
    "add_collection",
    "restore_version",
};
// At least one file, and checked on the toolbar only; the quick-action panel skips this rule.
constexpr std::array<std::string_view, 1> NEEDS_ANY_FILE{"bulk_delete"};
constexpr std::array<std::string_view, 1> NEEDS_OPEN_FILE{"relock_open_file"};
constexpr std::array<std::string_view, 4> NEEDS_JOBS{"pause_job", "retry_job", "cancel_job", "resume_jobs"};
// While busy, every key except these two is disabled, after all other rules have passed.
constexpr std::array<std::string_view, 2> ALLOWED_WHILE_BUSY{"refresh", "panic_lock"};

// Hidden sets of the visibility rule.
constexpr std::array<std::string_view, 19> HIDDEN_WITHOUT_CONTAINER{
    "backup",          "pause_job",       "retry_job",        "cancel_job",         "panic_lock",
    "share_file",      "bulk_delete",     "delete_file",      "manage_tags",        "resume_jobs",
    "import_files",    "open_preview",    "open_external",    "secure_search",      "add_collection",
    "recovery_wizard", "restore_version", "relock_open_file", "trusted_recipients",
};
constexpr std::array<std::string_view, 6> HIDDEN_UNDER_STRICT_RISK{
    "backup",
    "share_file",
    "delete_file",
    "open_preview",
    "open_external",
    "restore_version",
};

// Linear search; the sets hold at most 26 keys.
template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view key)
{
    return std::find(set.begin(), set.end(), key) != set.end();
}

// For example, with external opening allowed on Windows and no container mounted, the result is
// false; off Windows with no disk configured, the mount state does not matter.
bool external_open_possible(const ActionPolicy& policy)
{
    return policy.allow_external_open &&
           !((policy.windows || policy.disk_configured) && !policy.container_mounted);
}

// Rules shared by both button surfaces; `several_files_rule` is the toolbar-only rule 3.
bool common_rules_allow(std::string_view key, const ActionState& state, bool several_files_rule)
{
    // The rules are all conjunctive: the first one that fails decides, so their order does not
    // change the result.
    if (needs_sign_in(key) && !state.signed_in) {
        return false;
    }
    if (contains(NEEDS_SINGLE_FILE, key) && state.selected_files != 1) {
        return false;
    }
    if (several_files_rule && contains(NEEDS_ANY_FILE, key) && state.selected_files == 0) {
        return false;
    }
    if (contains(NEEDS_OPEN_FILE, key) && !state.open_file) {
        return false;
    }
    if (contains(NEEDS_JOBS, key) && !state.unfinished_jobs) {
        return false;
    }
    return !state.busy || contains(ALLOWED_WHILE_BUSY, key);
}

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

// For example, index 12 gives row 2, column 2 (12 / 5 and 12 % 5).
GridCell primary_action_cell(std::size_t index)
{
    const auto i = static_cast<int>(index);
    return {i / PRIMARY_ACTION_COLUMNS, i % PRIMARY_ACTION_COLUMNS};
}

// Rows start below the panel's three info rows: index 4 gives row 3 + 1 = 4, column 1.
GridCell quick_action_cell(std::size_t index)
{
    const auto i = static_cast<int>(index);
    return {QUICK_ACTION_FIRST_ROW + i / QUICK_ACTION_COLUMNS, i % QUICK_ACTION_COLUMNS};
}

const std::array<MenuLayout, 3>& menu_layouts()
{
    // Built once on first call and returned by reference, so callers may keep the reference.
    static const std::array<MenuLayout, 3> menus{{
        {"menu_file", FILE_MENU},
        {"menu_admin", ADMIN_MENU},
        {"menu_help", HELP_MENU},
    }};
    return menus;
}

const std::array<std::string_view, 7>& context_menu_keys()
{
    return CONTEXT_MENU_KEYS;
}

// Counts selected texts that match no placeholder text; a text selected twice counts twice, and an
// empty selection gives 0.
std::size_t count_valid_selection(const std::vector<std::string>& selected_texts,
                                  const std::vector<std::string>& placeholders)
{
    return static_cast<std::size_t>(
        std::count_if(selected_texts.begin(), selected_texts.end(), [&](const auto& t) {
            return std::find(placeholders.begin(), placeholders.end(), t) == placeholders.end();
        }));
}

// Only toolbar keys are checked, and the result keeps their table order. For example, with share
// exports off and nothing else set, only "share_file" is returned.
std::vector<std::string_view> hidden_action_keys(const ActionPolicy& policy)
{
    std::vector<std::string_view> hidden;
    for (const std::string_view key : PRIMARY_ACTION_KEYS) {
        const bool hide = (policy.container_required_unmounted && contains(HIDDEN_WITHOUT_CONTAINER, key)) ||
                          (key == "share_file" && !policy.allow_share_exports) ||
                          (key == "backup" && !policy.allow_backup_exports) ||
                          (key == "open_external" && !external_open_possible(policy)) ||
                          (policy.strict_mode_at_risk && contains(HIDDEN_UNDER_STRICT_RISK, key));
        if (hide) {
            hidden.push_back(key);
        }
    }
    return hidden;
}

// Menu entries are hidden only by the export switches; every other key, known or not, stays
// visible.
bool menu_entry_visible(std::string_view key, const ActionPolicy& policy)
{
    if (key == "share_file" || key == "share_packages") {
        return policy.allow_share_exports;
    }
    if (key == "backup_wizard") {
        return policy.allow_backup_exports;
    }
    return true;
}

// Union of the toolbar's sign-in set and the entries refused while signed out, so menus and quick
// actions use the same test.
bool needs_sign_in(std::string_view key)
{
    return contains(NEEDS_SIGN_IN, key) || contains(REFUSED_SIGNED_OUT, key);
}

bool toolbar_action_enabled(std::string_view key, const ActionState& state)
{
    return common_rules_allow(key, state, /*several_files_rule=*/true);
}

// "decrypt_file" is in no shared set, so its single-file rule and the external-open policy are
// applied here on top of the shared rules.
bool quick_action_enabled(std::string_view key, const ActionState& state, const ActionPolicy& policy)
{
    if (!common_rules_allow(key, state, /*several_files_rule=*/false)) {
        return false;
    }
    if (key == "decrypt_file" && state.selected_files != 1) {
        return false;
    }
    return key != "open_external" || external_open_possible(policy);
}

// Strict zero-knowledge mode overrides everything. A stored value, once trimmed, decides alone:
// only "1" allows, so " 0 " or "yes" gives false. A blank stored value gives false in production
// mode, and otherwise the trimmed default decides.
bool feature_allowed(std::string_view stored_value,
                     bool strict_zero_knowledge_mode,
                     bool production_mode,
                     std::string_view default_value)
{
    if (strict_zero_knowledge_mode) {
        return false;
    }
    const std::string_view stored = core::trim(stored_value);
    if (!stored.empty()) {
        return stored == "1";
    }
    if (production_mode) {
        return false;
    }
    return core::trim(default_value) == "1";
}

} // namespace desktop
