/*
 * Checks the main window's style sheet as plain text. A rule is found by its selector at the start
 * of a line, and a property's value is read out of that rule with a regular expression. Colours
 * are compared by relative luminance and contrast ratio. One test requires disabled buttons and
 * disabled menu items to reach 3:1 contrast against their background. The other requires that no
 * font family is named anywhere and that the focused button has a border.
 */
#include "desktop/rules/ui_style.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

namespace {

// The value of `property` inside the rule that starts with `selector` alone on its line.
std::string rule_value(const std::string& sheet, const std::string& selector, const std::string& property)
{
    // The newline before the selector means a rule whose selector list only ends with this
    // selector is not taken. A rule on the sheet's very first line is not found either.
    const auto start = sheet.find("\n" + selector + " {");
    if (start == std::string::npos) {
        return {};
    }
    // The block ends at the first closing brace after the selector, so a property of the following
    // rule is never read.
    const std::string block = sheet.substr(start, sheet.find('}', start) - start);
    std::smatch match;
    // The property must begin its own line, so "color" does not match inside "background-color".
    // The value runs up to the semicolon, so "  color: #8a8a8a;" yields "#8a8a8a".
    const std::regex pattern("\\n\\s*" + property + ":\\s*([^;]+);");
    return std::regex_search(block, match, pattern) ? match[1].str() : std::string();
}

// Parses "#rrggbb": each hex pair becomes 0–1, is linearised (straight division at or below
// 0.03928, a 2.4 power curve above), and is weighted by channel. White gives 1.0 and black gives
// 0.0.
double relative_luminance(const std::string& hex)
{
    double channels[3];
    for (int i = 0; i < 3; ++i) {
        const double c = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
        channels[i] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
}

double contrast(const std::string& a, const std::string& b)
{
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(MainWindowStyle, DisabledEntriesStayReadable)
{
    const std::string sheet(desktop::main_window_style_sheet());
    struct Case
    {
        const char* text_rule;
        const char* background_rule;
    };
    // The disabled menu item's text colour is checked against the plain QMenu rule's background.
    for (const Case& c :
         {Case{"QPushButton:disabled", "QPushButton:disabled"}, Case{"QMenu::item:disabled", "QMenu"}}) {
        SCOPED_TRACE(c.text_rule);
        const std::string text = rule_value(sheet, c.text_rule, "color");
        const std::string background = rule_value(sheet, c.background_rule, "background");
        // Seven characters is the "#rrggbb" form that relative_luminance reads. An absent rule or
        // a named colour stops the case here, before std::stoi sees it.
        ASSERT_EQ(text.size(), 7u) << text;
        ASSERT_EQ(background.size(), 7u) << background;
        EXPECT_GE(contrast(text, background), 3.0);
    }
}

TEST(MainWindowStyle, NamesNoFontFamilyAndRingsTheFocusedButton)
{
    const std::string sheet(desktop::main_window_style_sheet());
    EXPECT_EQ(sheet.find("font-family"), std::string::npos);
    EXPECT_FALSE(rule_value(sheet, "QPushButton:focus", "border").empty());
}

} // namespace
