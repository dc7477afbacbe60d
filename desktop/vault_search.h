#pragma once

// What the secure search takes from the window and what it hands back.

#include "core/secure_memory.h"

#include <cstdint>
#include <filesystem>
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
};

/// What a search found.
struct SearchOutcome
{
    std::vector<std::string> results;
    /// The file whose content check failed on the password; the search stopped decrypting there.
    std::string wrong_password_path;
};

} // namespace desktop
