#pragma once

// What the secure search takes from the window and what it hands back.

#include "core/secure_memory.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

/// One vault list entry as the search sees it.
struct SearchEntry
{
    std::string display;
    std::string path;
};

/// A search, taken on the window thread when it starts.
struct SearchRequest
{
    /// Trimmed and lower-cased.
    std::string query;
    /// The vault password field trimmed; empty means names and tags only.
    core::SecureBytes password;
    bool strict_mode = false;
    std::vector<SearchEntry> entries;
    /// Where decrypted copies are made for the content check; removed afterwards.
    std::filesystem::path temp_dir;
    /// Files larger than this are not decrypted for the content check.
    std::uint64_t content_limit_bytes = 0;
    core::SecureBytes account_key;
    std::vector<std::filesystem::path> unlock_folders;
    std::string device_fingerprint;
    /// Set by the window to stop the search before its next file.
    std::shared_ptr<std::atomic<bool>> cancelled;
    /// Called on the worker before each file with the files done and the files in all.
    std::function<void(int done, int total)> progress;
};

/// What a search found.
struct SearchOutcome
{
    /// One line per file found, "name:", "tag:" or "content:" and its display name; a file that
    /// matches in several ways is listed once, by its first match.
    std::vector<std::string> results;
    /// The paths of the files found, in the order of `results`.
    std::vector<std::string> hit_paths;
    /// The owner stopped the search; the results are those found until then.
    bool cancelled = false;
    /// The file whose content check failed on the password; the search stopped decrypting there.
    std::string wrong_password_path;
};

} // namespace desktop
