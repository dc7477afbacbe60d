#pragma once

// Judging containers without their password.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace engine {

/// States of inspect_encrypted_file_integrity, as the owner sees them.
inline constexpr std::string_view INTEGRITY_OK = "ok";
inline constexpr std::string_view INTEGRITY_REPACK_NEEDED = "repack_needed";
inline constexpr std::string_view INTEGRITY_CORRUPTED_CHUNK = "corrupted_chunk";
inline constexpr std::string_view INTEGRITY_MISSING_CHUNK_DATA = "missing_chunk_data";
/// Cut inside a frame's length field.
inline constexpr std::string_view INTEGRITY_TRUNCATED = "truncated";
inline constexpr std::string_view INTEGRITY_CORRUPTED_HEADER = "corrupted_header";
inline constexpr std::string_view INTEGRITY_LEGACY = "legacy";
inline constexpr std::string_view INTEGRITY_PLAIN = "plain";

/**
 * Reads the file's structure, never decrypting: "plain" for anything without
 * a container magic (files under four bytes included), "legacy" for "SEC4"
 * and "SEC5", "repack_needed" for an "SCV1" container without sealed private
 * metadata or signature; otherwise the frames are walked up to the trailer:
 * "corrupted_chunk" for a frame length no longer than the algorithm's tags
 * or longer than a chunk and its tags, "missing_chunk_data" for a frame cut
 * short, "truncated" for a container cut inside a length field, "ok" at the
 * end. "corrupted_header" when the file cannot be opened, its header parsed,
 * or the header is one decryption refuses before trying a password
 * (core::header_problem, costs beyond the ceilings). Never throws.
 */
std::string inspect_encrypted_file_integrity(const std::filesystem::path& path) noexcept;

/// As inspect_encrypted_file_integrity, but "unsigned" for an "SCV1"
/// container that lacks its header signature or sealed private metadata
/// (strict mode refuses to open those), for people reading a listing.
std::string describe_integrity(const std::filesystem::path& path) noexcept;

/// The health figures of a vault folder.
struct IntegrityReport
{
    /// The user's jobs in any state other than "completed".
    std::uint64_t paused_jobs = 0;
    std::uint64_t plain_files = 0;
    std::uint64_t legacy_files = 0;
    std::uint64_t repack_needed_files = 0;
    /// Files in any state but "ok", "plain", "legacy" and "repack_needed".
    std::uint64_t corrupted_items = 0;
    /// Whether an owner e-mail address is stored.
    bool mail_configured = false;
    /// The secret store's status word ("secret-service", "unavailable", ...).
    std::string secret_store;
};

/// Scans every regular file below `folder` at any depth (a missing folder
/// has none) and counts the user's incomplete jobs. Throws store errors.
IntegrityReport collect_integrity_report(const std::filesystem::path& folder, std::string_view username);

} // namespace engine
