#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// Columns of the action toolbar grid; every column stretches equally.
int primary_action_columns();

/// Columns of the quick-action panel grid below the selection summary.
int quick_action_columns();

/// The toolbar's action keys, in creation order. An action key is also the catalogue key of the
/// caption and, prefixed with "tip_", of the tooltip.
const std::array<std::string_view, 29>& primary_action_keys();

/// The quick-action panel's action keys, in creation order.
const std::array<std::string_view, 6>& quick_action_keys();

/// A cell of a button grid.
struct GridCell
{
    int row = 0;
    int column = 0;
};

/// Where the toolbar button with the given creation index sits.
GridCell primary_action_cell(std::size_t index);

/// Where the quick-action button with the given creation index sits: three rows of the panel
/// (name, risk line, session line) come first.
GridCell quick_action_cell(std::size_t index);

/// One entry of a menu. `key` is the entry's action key and object name. When `fixed_caption`
/// is not empty the entry keeps that English caption in every language; otherwise its caption is
/// the catalogue text of `key`.
struct MenuEntry
{
    std::string_view key;
    std::string_view fixed_caption;
};

/// One menu of the menu bar: its object name and catalogue key of the title, and its entries
/// top to bottom.
struct MenuLayout
{
    std::string_view title_key;
    std::span<const MenuEntry> entries;
};

/// The File, Admin and Help menus, in menu-bar order.
const std::array<MenuLayout, 3>& menu_layouts();

/// The file context menu's action keys in order; an empty key stands for a separator.
const std::array<std::string_view, 7>& context_menu_keys();

/// What the window's state allows right now; the input of the enablement rule.
struct ActionState
{
    bool signed_in = false;
    /// Selected rows of the file list that are not a placeholder row.
    std::size_t selected_files = 0;
    /// A vault file is decrypted to an open temporary copy.
    bool open_file = false;
    /// The latest jobs refresh found unfinished jobs.
    bool unfinished_jobs = false;
    /// A background task runs.
    bool busy = false;
};

/// What policy, the container and the runtime guard allow at all; the input of the visibility
/// rule. The feature switches are the results of `feature_allowed`.
struct ActionPolicy
{
    /// A container disk is configured and its image exists, but it is not attached.
    bool container_required_unmounted = false;
    bool allow_share_exports = true;
    bool allow_backup_exports = true;
    bool allow_external_open = true;
    /// The system keeps its vault on attachable disks (Windows only).
    bool windows = false;
    /// A container disk is configured (its image may be missing); elsewhere than on Windows
    /// external open then needs it mounted too.
    bool disk_configured = false;
    bool container_mounted = false;
    /// Strict zero-knowledge mode is requested and the runtime guard reports a risk or the
    /// settings signature is not valid.
    bool strict_mode_at_risk = false;
};

/// Selected rows that count as files: every text that is not one of `placeholders`.
std::size_t count_valid_selection(const std::vector<std::string>& selected_texts,
                                  const std::vector<std::string>& placeholders);

/// Toolbar keys the visibility rule hides under `policy`, in toolbar order.
std::vector<std::string_view> hidden_action_keys(const ActionPolicy& policy);

/// Whether a menu entry is visible: only the share entries and the backup wizard ever hide.
bool menu_entry_visible(std::string_view key, const ActionPolicy& policy);

/// Whether the operation behind `key` needs someone signed in.
bool needs_sign_in(std::string_view key);

/// The enablement rule for a visible toolbar button.
bool toolbar_action_enabled(std::string_view key, const ActionState& state);

/// The enablement rule for a quick-action button: the toolbar rule without the several-files
/// rule, plus the single-file rule of `decrypt_file` and the external-open switch.
bool quick_action_enabled(std::string_view key, const ActionState& state, const ActionPolicy& policy);

/**
 * A feature switch (`allow_external_open`, `allow_share_exports`, `allow_backup_exports`): off
 * in strict zero-knowledge mode; else the stored value when one is set ("1" is on); else off in
 * production mode; else on when `default_value` is "1".
 */
bool feature_allowed(std::string_view stored_value,
                     bool strict_zero_knowledge_mode,
                     bool production_mode,
                     std::string_view default_value = "1");

} // namespace desktop
