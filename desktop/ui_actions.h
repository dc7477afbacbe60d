#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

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

} // namespace desktop
