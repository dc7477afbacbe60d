/*
 * Checks the rule functions behind the window's action buttons and menus without building any
 * widgets. It covers which keys have catalogue text, where buttons sit in their grids, when
 * toolbar and quick actions are enabled, which actions policy hides, and how a stored feature
 * switch is read. ActionState carries the session facts (signed in, selected count, open copy,
 * unfinished jobs, busy) and ActionPolicy carries the configuration facts. The helpers collect
 * enabled keys in the order the key lists give, and with sorts expected sets into
 * primary_action_keys order so comparisons are order-exact.
 */
#include "desktop/rules/ui_actions.h"
#include "desktop/text/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using desktop::find_catalogue_entry;

// Captions and tooltips are looked up by action key; a misspelt key would silently show the key.
TEST(UiActionsTest, EveryActionKeyHasACaptionAndEveryButtonATooltip)
{
    for (const auto key : desktop::primary_action_keys()) {
        SCOPED_TRACE(std::string(key));
        EXPECT_NE(find_catalogue_entry(key), nullptr);
        EXPECT_NE(find_catalogue_entry("tip_" + std::string(key)), nullptr);
    }
    for (const auto key : desktop::quick_action_keys()) {
        SCOPED_TRACE(std::string(key));
        EXPECT_NE(find_catalogue_entry(key), nullptr);
        EXPECT_NE(find_catalogue_entry("tip_" + std::string(key)), nullptr);
    }
    for (const auto& menu : desktop::menu_layouts()) {
        EXPECT_NE(find_catalogue_entry(menu.title_key), nullptr);
        for (const auto& entry : menu.entries) {
            SCOPED_TRACE(std::string(entry.key));
            // A menu entry may carry its own fixed caption, in which case no catalogue entry is
            // needed for its key.
            EXPECT_TRUE(!entry.fixed_caption.empty() || find_catalogue_entry(entry.key) != nullptr);
        }
    }
}

TEST(UiActionsTest, GridsFillRowByRow)
{
    // With five columns, index i sits at row i / 5 and column i % 5: index 28 gives row 5, column
    // 3.
    EXPECT_EQ(desktop::primary_action_columns(), 5);
    EXPECT_EQ(desktop::quick_action_columns(), 3);
    struct Case
    {
        std::size_t index;
        int row;
        int column;
    };
    for (const auto& c : {Case{0, 0, 0}, Case{4, 0, 4}, Case{5, 1, 0}, Case{28, 5, 3}}) {
        const auto cell = desktop::primary_action_cell(c.index);
        EXPECT_EQ(cell.row, c.row) << c.index;
        EXPECT_EQ(cell.column, c.column) << c.index;
    }
    // The quick-action buttons start below the name, risk and session rows.
    for (const auto& c : {Case{0, 3, 0}, Case{2, 3, 2}, Case{3, 4, 0}, Case{5, 4, 2}}) {
        // Three columns offset by three rows: index 5 gives row 3 + 5 / 3 = 4 and column 5 % 3 =
        // 2.
        const auto cell = desktop::quick_action_cell(c.index);
        EXPECT_EQ(cell.row, c.row) << c.index;
        EXPECT_EQ(cell.column, c.column) << c.index;
    }
}

using desktop::ActionPolicy;
using desktop::ActionState;
using Keys = std::vector<std::string_view>;

// Filters primary_action_keys through toolbar_action_enabled, so the result keeps the toolbar's
// own order.
Keys enabled_toolbar_keys(const ActionState& state)
{
    Keys keys;
    for (const auto key : desktop::primary_action_keys()) {
        if (desktop::toolbar_action_enabled(key, state)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// The same filter over quick_action_keys; a default-constructed ActionPolicy is used when a case
// passes none.
Keys enabled_quick_keys(const ActionState& state, const ActionPolicy& policy = {})
{
    Keys keys;
    for (const auto key : desktop::quick_action_keys()) {
        if (desktop::quick_action_enabled(key, state, policy)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Actions a signed-in owner may always start when nothing else is required.
const Keys SIGNED_IN_BASE{"import_files",
                          "share_viewer",
                          "trusted_recipients",
                          "secure_search",
                          "backup",
                          "check_updates",
                          "export_audit",
                          "settings_export",
                          "health_check",
                          "log_viewer",
                          "device_trust",
                          "diagnostics_export",
                          "recovery_wizard",
                          "background_mode",
                          "panic_lock",
                          "refresh"};

// Appends more to base, then sorts by each key's position in primary_action_keys, so expected
// lists can be written in any order. A key missing from that list finds the end iterator and sorts
// after every listed key.
Keys with(Keys base, const Keys& more)
{
    base.insert(base.end(), more.begin(), more.end());
    const auto& order = desktop::primary_action_keys();
    std::sort(base.begin(), base.end(), [&](std::string_view a, std::string_view b) {
        return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    });
    return base;
}

// The extra toolbar actions enabled when exactly one file is selected; with two files only
// bulk_delete is added.
const Keys SINGLE_FILE_KEYS{"delete_file",
                            "bulk_delete",
                            "share_file",
                            "manage_tags",
                            "add_collection",
                            "open_preview",
                            "open_external",
                            "restore_version"};
// Actions enabled only while unfinished jobs exist.
const Keys JOB_KEYS{"resume_jobs", "pause_job", "retry_job", "cancel_job"};

TEST(UiActionsTest, ToolbarEnablementFollowsSignInSelectionOpenFileJobsAndBusy)
{
    // Rows whose text equals one of these placeholders are not counted as files by
    // count_valid_selection.
    const std::vector<std::string> placeholders{"No files in the vault", "No files match"};
    const std::vector<std::string> placeholder_only{"No files in the vault"};
    const std::vector<std::string> one{"a.txt"};
    const std::vector<std::string> two{"a.txt", "b.txt"};
    const std::vector<std::string> none;
    struct Case
    {
        const char* name;
        bool signed_in;
        // Held by pointer so several cases can share the vectors above.
        const std::vector<std::string>* selection;
        bool open_file;
        bool jobs;
        bool busy;
        Keys expected;
    };
    // Signed out, only these three stay enabled, whatever the selection, open copy or jobs.
    const Keys signed_out{"share_viewer", "check_updates", "refresh"};
    // Busy overrides everything: with every other condition met only panic_lock and refresh
    // remain, and signed out and busy leaves only refresh.
    const Case cases[] = {
        {"signed out", false, &none, false, false, false, signed_out},
        {"signed out with a file, an open copy and jobs", false, &one, true, true, false, signed_out},
        {"signed in, nothing selected", true, &none, false, false, false, SIGNED_IN_BASE},
        {"placeholder row counts as nothing", true, &placeholder_only, false, false, false, SIGNED_IN_BASE},
        {"one file", true, &one, false, false, false, with(SIGNED_IN_BASE, SINGLE_FILE_KEYS)},
        {"two files", true, &two, false, false, false, with(SIGNED_IN_BASE, {"bulk_delete"})},
        {"open copy", true, &none, true, false, false, with(SIGNED_IN_BASE, {"relock_open_file"})},
        {"unfinished jobs", true, &none, false, true, false, with(SIGNED_IN_BASE, JOB_KEYS)},
        {"busy with everything else allowed", true, &one, true, true, true, {"panic_lock", "refresh"}},
        {"busy and signed out", false, &none, false, false, true, {"refresh"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionState state;
        state.signed_in = c.signed_in;
        // count_valid_selection turns row texts into a count: placeholder_only gives 0 and two
        // gives 2.
        state.selected_files = desktop::count_valid_selection(*c.selection, placeholders);
        state.open_file = c.open_file;
        state.unfinished_jobs = c.jobs;
        state.busy = c.busy;
        EXPECT_EQ(enabled_toolbar_keys(state), c.expected);
    }
}

TEST(UiActionsTest, QuickActionsDropTheSeveralFilesRuleAndGuardDecryptAndExternalOpen)
{
    struct Case
    {
        const char* name;
        // The state literals below read, as the case names show, in the order signed in, selected
        // count, open copy, unfinished jobs, busy.
        ActionState state;
        ActionPolicy policy;
        Keys expected;
    };
    // Each policy differs from the default in one field; disk_mounted copies disk_unmounted and
    // also marks the container mounted, which brings open_external back.
    ActionPolicy windows_unmounted;
    windows_unmounted.windows = true;
    ActionPolicy external_off;
    external_off.allow_external_open = false;
    ActionPolicy disk_unmounted;
    disk_unmounted.disk_configured = true;
    ActionPolicy disk_mounted = disk_unmounted;
    disk_mounted.container_mounted = true;
    const Case cases[] = {
        // Decrypting asks for the session too: offered signed out it could only be refused.
        {"signed out, one file", {false, 1, false, false, false}, {}, {}},
        {"signed out, nothing", {false, 0, false, false, false}, {}, {}},
        {"signed in, one file",
         {true, 1, false, false, false},
         {},
         {"open_preview", "decrypt_file", "open_external", "share_file", "restore_version", "delete_file"}},
        {"signed in, two files", {true, 2, false, false, false}, {}, {}},
        {"external open switched off",
         {true, 1, false, false, false},
         external_off,
         {"open_preview", "decrypt_file", "share_file", "restore_version", "delete_file"}},
        {"Windows without an attached disk",
         {true, 1, false, false, false},
         windows_unmounted,
         {"open_preview", "decrypt_file", "share_file", "restore_version", "delete_file"}},
        {"a configured disk not mounted",
         {true, 1, false, false, false},
         disk_unmounted,
         {"open_preview", "decrypt_file", "share_file", "restore_version", "delete_file"}},
        {"a configured disk mounted",
         {true, 1, false, false, false},
         disk_mounted,
         {"open_preview", "decrypt_file", "open_external", "share_file", "restore_version", "delete_file"}},
        {"busy", {true, 1, false, false, true}, {}, {}},
    };
    // Quick actions need exactly one selected file: two files enable none of them, whereas the
    // toolbar still offers bulk_delete.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enabled_quick_keys(c.state, c.policy), c.expected);
    }
}

TEST(UiActionsTest, VisibilityFollowsSwitchesProductionModeStrictModeAndContainer)
{
    struct Switches
    {
        // An empty string means nothing is stored, so feature_allowed falls back to its default or
        // to the production rule.
        const char* share = "";
        const char* backup = "";
        const char* external = "";
    };
    struct Case
    {
        const char* name;
        Switches stored;
        bool production;
        bool strict;
        bool runtime_risk;
        bool container_required_unmounted;
        bool windows;
        Keys hidden;
        bool share_menu;
        bool backup_menu;
    };
    // A runtime risk under strict mode also hides preview, restore and delete, on top of the three
    // feature actions.
    const Keys strict_risk{
        "share_file", "backup", "open_preview", "open_external", "restore_version", "delete_file"};
    const Case cases[] = {
        {"development defaults", {}, false, false, false, false, false, {}, true, true},
        {"share stored off", {"0", "", ""}, false, false, false, false, false, {"share_file"}, false, true},
        {"backup stored off", {"", "0", ""}, false, false, false, false, false, {"backup"}, true, false},
        {"external stored off",
         {"", "", "0"},
         false,
         false,
         false,
         false,
         false,
         {"open_external"},
         true,
         true},
        {"production, nothing stored",
         {},
         true,
         false,
         false,
         false,
         false,
         {"share_file", "backup", "open_external"},
         false,
         false},
        {"production, share switched on",
         {"1", "", ""},
         true,
         false,
         false,
         false,
         false,
         {"backup", "open_external"},
         true,
         false},
        {"strict mode switches every feature off",
         {"1", "1", "1"},
         false,
         true,
         false,
         false,
         false,
         {"share_file", "backup", "open_external"},
         false,
         false},
        {"strict mode with a runtime risk",
         {"1", "1", "1"},
         false,
         true,
         true,
         false,
         false,
         strict_risk,
         false,
         false},
        {"a runtime risk without strict mode hides nothing",
         {},
         false,
         false,
         true,
         false,
         false,
         {},
         true,
         true},
        {"Windows without an attached disk",
         {},
         false,
         false,
         false,
         false,
         true,
         {"open_external"},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionPolicy policy;
        // Each switch is resolved through feature_allowed, so these visibility cases also exercise
        // the stored, strict and production rules.
        policy.allow_share_exports = desktop::feature_allowed(c.stored.share, c.strict, c.production);
        policy.allow_backup_exports = desktop::feature_allowed(c.stored.backup, c.strict, c.production);
        policy.allow_external_open = desktop::feature_allowed(c.stored.external, c.strict, c.production);
        // The risk counts only under strict mode; the case with a risk and no strict mode expects
        // nothing hidden.
        policy.strict_mode_at_risk = c.strict && c.runtime_risk;
        policy.container_required_unmounted = c.container_required_unmounted;
        policy.windows = c.windows;
        Keys hidden = desktop::hidden_action_keys(policy);
        // The expected keys are sorted into toolbar order before comparing, so hidden_action_keys
        // must return them in that same order.
        EXPECT_EQ(hidden, with({}, c.hidden));
        EXPECT_EQ(desktop::menu_entry_visible("share_file", policy), c.share_menu);
        EXPECT_EQ(desktop::menu_entry_visible("share_packages", policy), c.share_menu);
        EXPECT_EQ(desktop::menu_entry_visible("backup_wizard", policy), c.backup_menu);
        // Import stays in the menu under every policy here.
        EXPECT_TRUE(desktop::menu_entry_visible("import_files", policy));
    }
}

TEST(UiActionsTest, AnUnmountedRequiredContainerHidesEveryVaultAction)
{
    ActionPolicy policy;
    policy.container_required_unmounted = true;
    const Keys hidden = desktop::hidden_action_keys(policy);
    // Nineteen keys are hidden; the first loop names actions that must stay, the second some that
    // must go, including relock_open_file.
    EXPECT_EQ(hidden.size(), 19u);
    for (const auto key : {"share_viewer", "check_updates", "refresh", "export_audit", "background_mode"}) {
        EXPECT_EQ(std::find(hidden.begin(), hidden.end(), key), hidden.end()) << key;
    }
    for (const auto key : {"import_files", "panic_lock", "trusted_recipients", "relock_open_file"}) {
        EXPECT_NE(std::find(hidden.begin(), hidden.end(), key), hidden.end()) << key;
    }
}

TEST(UiActionsTest, FeatureSwitchRule)
{
    struct Case
    {
        const char* stored;
        bool strict;
        bool production;
        const char* default_value;
        bool expected;
    };
    // A stored value is trimmed, so " 1 " counts as on, while "yes" reads as off. Production turns
    // an unset switch off despite a default of "1", and strict mode turns even a stored "1" off.
    // With nothing stored, outside production, the default decides: "1" on, "0" off.
    for (const Case& c : {Case{"", false, false, "1", true},
                          Case{"", false, false, "0", false},
                          Case{" 1 ", false, true, "1", true},
                          Case{"0", false, false, "1", false},
                          Case{"yes", false, false, "1", false},
                          Case{"", false, true, "1", false},
                          Case{"1", true, false, "1", false}}) {
        EXPECT_EQ(desktop::feature_allowed(c.stored, c.strict, c.production, c.default_value), c.expected)
            << '"' << c.stored << "\" strict=" << c.strict << " production=" << c.production;
    }
}

} // namespace
