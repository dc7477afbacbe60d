#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

namespace desktop {

// The layout of a backup archive, shared by the export and the restore.
inline constexpr std::string_view BACKUP_DATABASE_ENTRY = "secure_terminal.db";
inline constexpr std::string_view BACKUP_MANIFEST_ENTRY = "backup-manifest.json";
/// Only ever inside a sealed archive: the keys that open the restored settings elsewhere.
inline constexpr std::string_view BACKUP_SECRETS_ENTRY = "backup-secrets.json";
/// Where the archive keeps vault files that lie outside the data folder; a restore puts them
/// back at the places the manifest names, never into the data folder.
inline constexpr std::string_view BACKUP_VAULT_FILES_FOLDER = "vault-files";
/// The plain archive's name inside a staging folder, before sealing or after opening.
inline constexpr std::string_view BACKUP_PLAIN_ARCHIVE_NAME = "backup.zip";

/// A new private folder for one backup or restore, below the data folder's temporary area, so
/// that restored files move into place by rename. The folder itself is not made yet.
std::filesystem::path new_staging_folder(const std::filesystem::path& app_dir, std::string_view purpose);

/// A new staging folder, made and hardened.
std::filesystem::path make_staging_folder(const std::filesystem::path& app_dir, std::string_view purpose);

/// Removes a staging folder whatever happens to the work that used it.
struct StagingGuard
{
    std::filesystem::path folder;
    StagingGuard() = default;
    explicit StagingGuard(std::filesystem::path staging)
        : folder(std::move(staging))
    {}
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    ~StagingGuard();
};

/// Whether `path` lies below `folder` (both taken lexically).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace desktop
