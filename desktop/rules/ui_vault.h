#pragma once

// Texts and rules of the vault views, the jobs tab and the imports that need no widget: sizes,
// display names, the filter, the dashboard and file-information texts, job rows and the choice
// of job, search hits and the roots an import must never touch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// A byte count as "0.0 B", "1.5 KB", ... "1024.0 TB": one decimal, units of 1024, negative as 0.
std::string format_size(double bytes);

/// How the list names a file: its path relative to `vault_root` when it lies inside it;
/// otherwise the file name, two blanks and the parent folder's name in square brackets. Both
/// paths are taken as given (the caller resolves them).
std::string display_name_for_path(const std::filesystem::path& path, const std::filesystem::path& vault_root);

/// Whether a list entry passes the filter: the trimmed, lower-cased query occurs in the
/// lower-cased display text or path (an empty query passes everything).
bool matches_file_filter(std::string_view display, std::string_view path, std::string_view query);

/// The figures of the dashboard box.
struct DashboardFigures
{
    std::uint64_t paused_jobs = 0;
    std::uint64_t plain_files = 0;
    std::uint64_t legacy_files = 0;
    std::uint64_t repack_needed_files = 0;
    std::uint64_t corrupted_items = 0;
    bool mail_ready = false;
    std::string secret_store;
    bool container_only = false;
    bool auto_unmount = false;
};

/// The dashboard lines, one figure each, in display order.
std::vector<std::string> build_dashboard_lines(const DashboardFigures& figures);

/// The mail card: "Ready", else "Test" when the diagnostics name `test_sender` (the mail service's
/// shared test address) or a test recipient, in any letter case, else "Missing".
std::string mail_card_text(bool mail_ready, std::string_view diagnostics, std::string_view test_sender);

/// The progress line of the jobs tab for one progress report.
struct ProgressFigures
{
    std::string action;
    std::uint64_t percent = 0;
    double speed = 0;
    std::uint64_t eta_seconds = 0;
};
/// "Encrypting 42% | Speed 12.5 MB/s | ETA 7s"; "Working" when the action is empty.
std::string progress_line(const ProgressFigures& progress);

/// processed × 100 ÷ total rounded down, 0 for a total of 0, at most 100.
int job_percent(std::int64_t processed, std::int64_t total);
/// "#12  report.pdf": the job number and the file name of its final path.
std::string job_title(std::int64_t id, std::string_view final_path);
/// "encrypt | 42% | 1.0 MB / 2.4 MB".
std::string job_detail_line(std::string_view job_type, std::int64_t processed, std::int64_t total);
/// Background colour of the status chip by lower-cased status.
std::string job_status_colour(std::string_view status);

/// Which buttons of a job row are enabled for its status.
struct JobButtons
{
    bool pause = false;
    bool retry = false;
    bool cancel = false;
};
JobButtons job_buttons(std::string_view status);

/// "Running: 1 | Paused: 2 | Completed: 0" counting `statuses` (compared lower-cased).
std::string jobs_counts_line(const std::vector<std::string>& statuses);

/// One entry of the job choice: "12 | paused | report.pdf".
std::string job_choice_entry(std::int64_t id, std::string_view status, std::string_view final_path);
/// The job number before the first "|" of a choice entry; nullopt when there is none.
std::optional<std::int64_t> parse_job_choice(std::string_view entry);

/// One stored version as file information lists it.
struct VersionFacts
{
    std::string file_name;
    std::int64_t size_bytes = 0;
    std::string created_at;
    /// Lower-case hex digest, or "-" when the copy is missing or unreadable.
    std::string sha256;
};

/// One audit record of the file's timeline.
struct TimelineFacts
{
    std::string created_at;
    std::string action;
    std::string status;
    std::string details;
};

/// What the file information shows for a field the container seals (its watermark, its creation
/// time) until the file has been opened with its password in this session.
inline constexpr std::string_view SEALED_FIELD_TEXT =
    "sealed (shown once the file is opened in this session)";

/// Everything the file information tab shows for one file.
struct FileInfoFacts
{
    std::string name;
    std::string relative_path;
    std::int64_t size_bytes = 0;
    std::string sha256 = "-";
    std::string integrity;
    std::string algorithm = "-";
    std::string watermark = "-";
    std::string created = "-";
    std::string updated = "-";
    std::vector<std::string> tags;
    std::vector<std::string> collections;
    std::vector<VersionFacts> versions;
    std::vector<TimelineFacts> timeline;
};

/// The file information text: name, path, size, digest, integrity, header fields, times, tags,
/// collections, versions (at most 5 listed) and the timeline (at most 10 listed).
std::string compose_file_info(const FileInfoFacts& facts);

/// The kind of hit a search entry is, first rule first.
enum class SearchHit { none, name, tag };
/// Whether the lower-cased query finds the entry by name (display text or path) or by one of its
/// tags; content is judged elsewhere.
SearchHit match_search_entry(std::string_view display,
                             std::string_view path,
                             const std::vector<std::string>& tags,
                             std::string_view query);

/// True for the suffixes whose decrypted text the search reads (.md .py .csv .log .txt .json,
/// any letter case).
bool is_content_searchable(const std::filesystem::path& path);

/**
 * Why an import root must be refused, or empty when it may be imported: a root that is, contains
 * or lies inside one of `protected_roots` (the data folder, the secure temporary root, the
 * program's resource folder) would have the program encrypt its own database or working files;
 * `home` itself is refused as a whole. All paths are compared as given (the caller resolves
 * them); empty protected roots are ignored.
 */
std::string import_root_refusal(const std::filesystem::path& root,
                                const std::vector<std::filesystem::path>& protected_roots,
                                const std::filesystem::path& home);

} // namespace desktop
