/*
 * Checks parse_startup_arguments, which turns command-line words into an optional StartupRequest
 * of an action and a path. Whether a file exists is supplied by the caller through a predicate, so
 * the test needs no real files.
 */
#include "desktop/rules/ui_startup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using desktop::parse_startup_arguments;
using desktop::StartupRequest;

TEST(StartupArgumentsTest, ReadsTheCommandLineForms)
{
    // "--encrypt" is listed as an existing path so the case where a lone flag is read as a file
    // name can be tested.
    const std::set<std::string> existing{"/docs/report.pdf", "/docs/folder", "--encrypt"};
    const auto exists = [&existing](const std::string& path) { return existing.contains(path); };
    struct Case
    {
        std::vector<std::string> arguments;
        std::optional<StartupRequest> expected;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"/docs/report.pdf"}, StartupRequest{"open", "/docs/report.pdf"}},
        {{"--open", "/docs/report.pdf"}, StartupRequest{"open", "/docs/report.pdf"}},
        {{"--encrypt", "/docs/folder"}, StartupRequest{"encrypt", "/docs/folder"}},
        // Only the first two arguments count.
        {{"--encrypt", "/docs/folder", "/docs/report.pdf"}, StartupRequest{"encrypt", "/docs/folder"}},
        {{"/docs/report.pdf", "/docs/folder"}, StartupRequest{"open", "/docs/report.pdf"}},
        // A flag without a path is the path itself: it counts only when such a file exists.
        {{"--encrypt"}, StartupRequest{"open", "--encrypt"}},
        {{"--open"}, std::nullopt},
        {{"/docs/missing.pdf"}, std::nullopt},
        {{"--encrypt", "/docs/missing"}, std::nullopt},
        {{"--open", ""}, std::nullopt},
        {{"--decrypt", "/docs/report.pdf"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& argument : c.arguments) {
            label += "[" + argument + "]";
        }
        // The label brackets each argument so an empty argument, as in the "--open" with "" case,
        // still shows in the trace.
        SCOPED_TRACE(label);
        EXPECT_EQ(parse_startup_arguments(c.arguments, exists), c.expected);
    }
}

} // namespace
