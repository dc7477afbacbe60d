#pragma once

#include <filesystem>
#include <vector>

namespace desktop {

/**
 * Opens locked folders for one piece of work and locks them again when it ends, also when the
 * work fails. Scopes are counted per folder across every thread of the process: a folder is
 * unlocked by its first user and locked again only by its last, so a watcher start on the window
 * thread never locks the vault under an import running on the worker. Folders are unlocked in
 * the given order and locked in the reverse order; empty entries are skipped.
 */
class UnlockScope
{
public:
    explicit UnlockScope(std::vector<std::filesystem::path> folders);
    ~UnlockScope();
    UnlockScope(UnlockScope&& other) noexcept;
    UnlockScope& operator=(UnlockScope&&) = delete;
    UnlockScope(const UnlockScope&) = delete;
    UnlockScope& operator=(const UnlockScope&) = delete;

    /// Number of live scopes holding `folder` open (for tests and diagnostics).
    static int holders(const std::filesystem::path& folder);

private:
    std::vector<std::filesystem::path> m_folders;
};

} // namespace desktop
