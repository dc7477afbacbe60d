/*
 * Checks password_requirements, which gives an ordered list of requirements with met and required
 * flags for a typed password and its repetition. It also checks that the first five requirements
 * together agree with engine::is_strong_password.
 */
#include "desktop/rules/ui_password.h"
#include "engine/password_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Keeps only the met flags, in order, so a case can state all six at once.
std::vector<bool> met(std::string_view password, std::string_view repeated)
{
    std::vector<bool> flags;
    for (const auto& requirement : desktop::password_requirements(password, repeated)) {
        flags.push_back(requirement.met);
    }
    return flags;
}

// Order: length, upper, lower, digit, special, match.
TEST(UiPasswordTest, EachRequirementIsMetByWhatWasTyped)
{
    struct Case
    {
        const char* password;
        const char* repeated;
        std::vector<bool> met;
    };
    // Length counts characters and needs six: "Abcdef" passes and "abcde" fails. Match needs
    // equal, non-empty input, since two empty strings do not meet it.
    const Case cases[] = {
        {"", "", {false, false, false, false, false, false}},
        {"abcde", "abcde", {false, false, true, false, false, true}},
        {"Abcdef", "Abcdeg", {true, true, true, false, false, false}},
        {"Abcde1!", "Abcde1!", {true, true, true, true, true, true}},
        // Five characters of two bytes each are five, not ten.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "", {false, false, false, false, false, false}},
        // The grave accent and the tilde are no special characters; the brace is.
        {"`~", "`~", {false, false, false, false, false, true}},
        {"}", "", {false, false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(met(c.password, c.repeated), c.met);
    }
}

TEST(UiPasswordTest, TheFirstFiveTogetherAreTheEnginesStrongPassword)
{
    // Each entry drops or varies one requirement. They include a four-character password, two-byte
    // characters that reach six characters, and symbols at the edge of the special set. A drift
    // between the two rule sets therefore shows.
    for (const char* password : {"Abcde1!",
                                 "abcde1!",
                                 "ABCDE1!",
                                 "Abcdef!",
                                 "Abcde12",
                                 "Ab1!",
                                 "Ab1!\xc3\xa9\xc3\xa9",
                                 "Zz9_zzzz",
                                 "Zz9~zzzz"}) {
        SCOPED_TRACE(password);
        const auto requirements = desktop::password_requirements(password, password);
        // begin() + 5 relies on the list holding at least five entries.
        const bool all_five = std::all_of(requirements.begin(),
                                          requirements.begin() + 5,
                                          [](const auto& requirement) { return requirement.met; });
        EXPECT_EQ(all_five, engine::is_strong_password(password));
    }
    const auto requirements = desktop::password_requirements("x", "x");
    // The front entry is length and the back entry is match. Neither can be marked optional.
    EXPECT_TRUE(requirements.front().required) << "the length cannot be skipped";
    EXPECT_TRUE(requirements.back().required) << "nor can the match";
}

} // namespace
