#pragma once

#include <filesystem>
#include <vector>

namespace platform {

/// Writes a ZIP archive (deflate) at `output_path`, replacing an existing file:
/// the structured log first, then each extra file in the given order, each
/// under its base name only. Files that do not exist or are not regular files
/// are skipped; two files with one base name give two entries of that name.
/// Creates the parent folder. Returns `output_path`.
/// Throws core::Error when the archive cannot be written or a file vanishes
/// while it is read.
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
/// the audit signing key's hex text, with no line end. Throws core::Error.
SignedBundle export_signed_diagnostics_bundle(const std::filesystem::path& output_path,
                                              const std::vector<std::filesystem::path>& extra_files = {});

} // namespace platform
