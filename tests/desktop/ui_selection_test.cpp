/*
 * Tests summarize_selection. It takes the selected paths, the open file's path and a count of
 * missing files, and returns the name, extension, security status and session lines shown for the
 * selection.
 */
#include "desktop/rules/ui_selection.h"
#include "desktop/text/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UiSelectionTest, SummaryDescribesEverySelectedFileAndTheOpenOne)
{
    // The expected lines are English catalogue texts, and the language is process-wide state.
    desktop::set_current_language("en");
    struct Case
    {
        const char* name;
        std::vector<std::string> paths;
        std::string open_target;
        desktop::SelectionSummary expected;
        // Defaults to zero so that only the last case has to state it.
        std::size_t missing = 0;
    };
    // The extension is lower-cased and shown as ".file" when absent. Several files show their
    // shared extension, or "-" when it differs. For status, missing outranks an open session,
    // which outranks locked. The session line reports the open file only when it is among the
    // selection.
    const std::vector<Case> cases = {
        {"nothing selected",
         {},
         "/v/a.pdf",
         {"No file selected", "Extension: -", "Security status: Ready for action", "Session: None"}},
        {"one file, upper-case extension",
         {"/v/Report.PDF"},
         "",
         {"Report.PDF", "Extension: .pdf", "Security status: Locked / encrypted", "Session: None"}},
        {"one file without an extension",
         {"/v/notes"},
         "",
         {"notes", "Extension: .file", "Security status: Locked / encrypted", "Session: None"}},
        {"the open file",
         {"/v/a.pdf"},
         "/v/a.pdf",
         {"a.pdf",
          "Extension: .pdf",
          "Security status: Open session active",
          "Session: Preview session open"}},
        {"several files sharing an extension",
         {"/v/a.txt", "/v/b.TXT"},
         "",
         {"2 files selected", "Extension: .txt", "Security status: Locked / encrypted", "Session: None"}},
        {"several files, the open one among them",
         {"/v/a.txt", "/v/b.pdf", "/v/c.pdf"},
         "/v/b.pdf",
         {"3 files selected",
          "Extension: -",
          "Security status: Open session active",
          "Session: Preview session open"}},
        {"a file gone from the disk, even the open one",
         {"/v/a.txt", "/v/b.pdf"},
         "/v/b.pdf",
         {"2 files selected",
          "Extension: -",
          "Security status: Missing: no longer on disk",
          "Session: Preview session open"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = desktop::summarize_selection(c.paths, c.open_target, c.missing);
        EXPECT_EQ(summary.name, c.expected.name);
        EXPECT_EQ(summary.extension, c.expected.extension);
        EXPECT_EQ(summary.risk, c.expected.risk);
        EXPECT_EQ(summary.session, c.expected.session);
    }
}

} // namespace
