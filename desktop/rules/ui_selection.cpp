/*
 * Builds the four summary lines for the selected files from catalogue texts: the name or count, a
 * shared extension, a risk state and the session state. Each extension comes from extension_of.
 * The open session counts only when its path equals one of the selected paths exactly.
 */
#include "desktop/rules/ui_selection.h"

#include "desktop/text/catalogue.h"

#include <algorithm>
#include <filesystem>

namespace desktop {

namespace {

// ".pdf" for "Report.PDF", ".file" for a name without one; a leading dot counts as one, as the
// file list has always shown ".bashrc".
std::string extension_of(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    const std::size_t dot = name.rfind('.');
    // No dot or a trailing dot, as in 'notes' or 'draft.', gives '.file'; 'archive.tar.gz' gives
    // '.gz'.
    if (dot == std::string::npos || dot + 1 == name.size()) {
        return ".file";
    }
    std::string extension = name.substr(dot);
    // Only ASCII capitals are lowered.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return extension;
}

} // namespace

SelectionSummary
summarize_selection(const std::vector<std::string>& paths, std::string_view open_target, std::size_t missing)
{
    const std::string extension_caption = tr_text("extension_badge_label") + ": ";
    const std::string risk_caption = tr_text("risk_status_label") + ": ";
    const std::string session_caption = tr_text("open_session_label") + ": ";
    // An empty selection gets fixed texts and ignores both open_target and missing.
    if (paths.empty()) {
        return {tr_text("no_file_selected_short"),
                extension_caption + "-",
                risk_caption + tr_text("risk_ready"),
                session_caption + tr_text("session_none")};
    }
    const bool open_among =
        !open_target.empty() && std::find(paths.begin(), paths.end(), open_target) != paths.end();
    std::string extension = extension_of(paths.front());
    for (const std::string& path : paths) {
        // One differing extension is enough to make the whole line '-'.
        if (extension_of(path) != extension) {
            extension = "-";
            break;
        }
    }
    SelectionSummary summary;
    summary.name = paths.size() == 1 ? std::filesystem::path(paths.front()).filename().string()
                                     : tr_format("files_selected", {{"count", paths.size()}});
    summary.extension = extension_caption + extension;
    // Missing files outrank an open session, which in turn outranks the locked state.
    summary.risk = risk_caption + tr_text(missing > 0  ? "risk_missing"
                                          : open_among ? "risk_open_session"
                                                       : "risk_locked");
    summary.session = session_caption + tr_text(open_among ? "session_preview" : "session_none");
    return summary;
}

} // namespace desktop
