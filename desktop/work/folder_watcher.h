#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

/**
 * Watches a folder tree and reports files that were created in it or moved into it, once they
 * have settled: closed by their writer and unchanged in size and modification time for a short
 * while. Folders are never reported. Runs on a thread of its own; the callback is called there.
 */
class FolderWatcher
{
public:
    using Callback = std::function<void(const std::string& path)>;

    virtual ~FolderWatcher() = default;

    /// Starts watching `root` and every folder below it. `unlock_folders` are held open (in that
    /// order) whenever the watcher must look into the tree. False, with nothing running, when
    /// the tree cannot be watched.
    virtual bool start(const std::filesystem::path& root,
                       std::vector<std::filesystem::path> unlock_folders,
                       Callback on_settled) = 0;
    /// Stops watching and waits at most `wait_ms` for the thread; no callback runs after it
    /// returns.
    virtual void stop(int wait_ms = 1000) = 0;
    virtual bool running() const = 0;
};

/// The system's watcher (inotify on Linux); `settle_seconds` is the quiet time after a close.
std::unique_ptr<FolderWatcher> make_folder_watcher(double settle_seconds = 2.0);

} // namespace desktop
