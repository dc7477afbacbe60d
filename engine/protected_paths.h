#pragma once

// The program's own files, which no encryption may touch, and the walk that
// turns a folder into the files to encrypt.

#include <filesystem>
#include <string>
#include <vector>

namespace engine {

/**
 * The folders the program itself depends on: the data folder, the secure
 * temporary root, the resource folder and the secret store's files. Each is
 * resolved (links followed); folders that do not exist are left out.
 */
std::vector<std::filesystem::path> program_folders();

/**
 * Throws core::Error when `path` is one of program_folders(), lies inside one
 * or contains one: encrypting those would lock the program out of its own
 * keys, settings and log.
 */
void refuse_program_path(const std::filesystem::path& path);

/// As refuse_program_path, except that a regular file strictly inside the
/// secure temporary root passes: a scratch copy the program made there itself
/// in order to encrypt it (a share package being built).
void refuse_program_path_except_scratch(const std::filesystem::path& path);

/// Files below a folder, and what the walk could not visit.
struct FolderListing
{
    /// Regular files, in a stable order; links are never followed.
    std::vector<std::filesystem::path> files;
    /// Everything met and not listed, each with the reason: symbolic links
    /// (never followed), devices, pipes and sockets, the program's own
    /// folders, working files the program has recorded as in use, and
    /// folders that could not be read.
    std::vector<std::string> skipped;
};

/**
 * Walks `root` without following symbolic links and lists the regular files
 * below it. A file named like a working file is listed unless the program
 * has recorded it as one of its own in use. Throws core::Error
 * for the home folder itself, for a root refused by refuse_program_path, and
 * when `root` cannot be read at all. Folders of the program met below the
 * root are skipped and reported.
 */
FolderListing list_files_to_encrypt(const std::filesystem::path& root);

} // namespace engine
