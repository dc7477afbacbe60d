#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// The four lines of the quick-action panel's selection summary, in the current language.
struct SelectionSummary
{
    std::string name;
    std::string extension;
    std::string risk;
    std::string session;
};

/**
 * Summarises the selected vault files (placeholder rows already left out), in list order.
 * `open_target` is the vault file that is decrypted for an open session, empty when none. Several
 * files show their count, their extension only when they all share it, and the open-session state
 * when the open file is among them. `missing` counts the selected files no longer on disk; any of
 * them outranks every other security state, since no action can work on them.
 */
SelectionSummary summarize_selection(const std::vector<std::string>& paths,
                                     std::string_view open_target,
                                     std::size_t missing = 0);

} // namespace desktop
