#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// What a folder archive leaves out.
struct FolderArchiveOptions
{
    /// Folders (skipped whole) and files directly below the archived folder that are left out.
    std::set<std::string> skip_top_level;
    /// File-name endings of working files that are skipped anywhere.
    std::vector<std::string> skip_suffixes;
    /// Files stored under the given entry names after the walked ones, in place of a walked
    /// file of the same name (a database snapshot instead of the live file, say). A name that
    /// the reader would refuse throws core::Error.
    std::vector<std::pair<std::string, std::filesystem::path>> extra_files;
    /// Files left out wherever they lie below the folder: what is written from the archive
    /// under another name (a sealed copy of it, say).
    std::vector<std::filesystem::path> skip_files;
};

/// Writes every regular file below `folder` into a deflated ZIP at `archive`,
/// named by its path relative to `folder` with "/" between components. The
/// archive is built as "<archive>.part" and renamed over `archive` only when
/// complete; it never contains itself. Symbolic links are not followed and not
/// stored. Throws core::Error, leaving no file behind, when a folder or file
/// cannot be read. Returns the stored names in the order written.
std::vector<std::string> write_folder_archive(const std::filesystem::path& folder,
                                              const std::filesystem::path& archive,
                                              const FolderArchiveOptions& options = {});

/// Checks every entry of `archive` and only then extracts all of them below
/// `staging`, which must not exist yet. An archive with any absolute name, drive
/// letter, "\\", NUL, "." or ".." component, empty component, symbolic-link or
/// other special entry, duplicate name, or a file used as a folder by another
/// entry is refused whole: core::Error, and nothing is created. A failure while
/// extracting removes `staging` again. Returns the extracted file names.
std::vector<std::string> extract_validated_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& staging);

} // namespace platform
