#pragma once

#include <filesystem>
#include <vector>

namespace platform {

/// Refuses (core::Error) an output path that is, or lies inside, one of
/// `inputs` or one of the data folder's working files (the database with its
/// "-wal", "-shm" and "-journal" files, and the log); the same for the
/// signature path beside it. Links are followed, so another name for one of
/// those files is refused too.
void check_diagnostics_output(const std::filesystem::path& output_path,
                              const std::vector<std::filesystem::path>& inputs);

/// Writes a ZIP archive (deflate) at `output_path`, replacing an existing file:
/// the structured log first, then each extra file in the given order, each
/// under its base name only. Files that do not exist or are not regular files
/// are skipped; two files with one base name give two entries of that name.
/// Creates the parent folder. The archive is written under a temporary name and
/// renamed into place. Returns `output_path`. Throws core::Error when the
/// output is refused by check_diagnostics_output, when the archive cannot be
/// written, or when a file vanishes while it is read.
std::filesystem::path export_diagnostics_bundle(const std::filesystem::path& output_path,
                                                const std::vector<std::filesystem::path>& extra_files = {});

struct SignedBundle
{
    std::filesystem::path bundle_path;
    /// The bundle's name with ".sig" appended ("diag.zip" -> "diag.zip.sig").
    std::filesystem::path signature_path;
};

/// As export_diagnostics_bundle, then writes the signature file: the 64
/// lower-case hex characters of HMAC-SHA256 over the bundle's bytes, keyed by
/// the audit signing key's hex text, with no line end. When signing fails the
/// unsigned bundle is removed again. Throws core::Error.
SignedBundle export_signed_diagnostics_bundle(const std::filesystem::path& output_path,
                                              const std::vector<std::filesystem::path>& extra_files = {});

} // namespace platform
