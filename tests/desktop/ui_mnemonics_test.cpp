/*
 * Checks the mnemonic rules. assign_mnemonics marks one letter per caption with an ampersand. It
 * tries word starts first, then any later letter, and skips keys already taken or claimed by an
 * earlier caption. It also doubles literal ampersands. strip_mnemonic and mnemonic_key read a
 * marked caption back.
 */
#include "desktop/rules/ui_mnemonics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UiMnemonicsTest, EachCaptionGetsAFreeKeyWordStartsFirst)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> captions;
        std::vector<std::u32string> taken;
        std::vector<std::string> expected;
    };
    // Captions claim keys in order. In the last case "ab" takes a and "ba" takes b, so "a" has no
    // free letter and stays unmarked. The Turkish rows show that a capital and a small letter
    // count as one key.
    const std::vector<Case> cases = {
        {"word starts, then any letter",
         {"Sign In", "Sign Out", "Settings"},
         {},
         {"&Sign In", "Sign &Out", "S&ettings"}},
        {"keys taken by the menu bar stay free of buttons",
         {"File list", "Admin"},
         {U"f", U"a"},
         {"File &list", "A&dmin"}},
        {"case does not make a second key", {"open", "Other"}, {}, {"&open", "O&ther"}},
        {"an ampersand shows as itself", {"Tags & Notes"}, {}, {"&Tags && Notes"}},
        {"an old mnemonic is replaced", {"Sign &In"}, {}, {"&Sign In"}},
        {"Turkish letters, capital and small alike",
         {"Çıkış", "çalış", "Şifre"},
         {},
         {"&Çıkış", "ç&alış", "&Şifre"}},
        {"no free letter leaves the caption as it is", {"ab", "ba", "a"}, {}, {"&ab", "&ba", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::assign_mnemonics(c.captions, c.taken), c.expected);
    }
}

TEST(UiMnemonicsTest, StripAndKeyReadTheMarker)
{
    EXPECT_EQ(desktop::strip_mnemonic("&Tags && Notes"), "Tags & Notes");
    // A doubled ampersand is a literal, so the marker is the single one before N. The key comes
    // back in lower case.
    EXPECT_EQ(desktop::mnemonic_key("Tags && &Notes"), U"n");
    EXPECT_EQ(desktop::mnemonic_key("&Çıkış"), U"ç");
    EXPECT_EQ(desktop::mnemonic_key("Tags && Notes"), U"");
}

} // namespace
