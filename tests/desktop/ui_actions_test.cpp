#include "desktop/catalogue.h"
#include "desktop/ui_actions.h"

#include <gtest/gtest.h>

#include <string>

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
            EXPECT_TRUE(!entry.fixed_caption.empty() || find_catalogue_entry(entry.key) != nullptr);
        }
    }
}

TEST(UiActionsTest, GridsFillRowByRow)
{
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
        const auto cell = desktop::quick_action_cell(c.index);
        EXPECT_EQ(cell.row, c.row) << c.index;
        EXPECT_EQ(cell.column, c.column) << c.index;
    }
}

} // namespace
