/*
 * Turns vault, job and import facts into the strings and yes/no decisions the views show, without
 * touching any widget or the disk. The functions are independent and share only the small helpers
 * at the top (substring test, joining, component-wise containment) and format_size, which the
 * progress, job and file-information texts reuse for byte counts. Matching goes through
 * core::to_lower_ascii, so only ASCII letters compare without regard to case. Paths are compared
 * lexically as given.
 */
#include "desktop/rules/ui_vault.h"

#include "core/environment.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Caps on how many versions and timeline records compose_file_info lists, and on how many leading
// characters of a version digest it prints.
constexpr std::size_t VERSIONS_LISTED = 5;
constexpr std::size_t TIMELINE_LISTED = 10;
constexpr std::size_t VERSION_DIGEST_DIGITS = 16;

// An empty needle is found in any haystack, so each caller decides for itself whether an empty
// query means match-all.
bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// The separator goes only between items: {"a","b","c"} with ", " gives "a, b, c", a single item
// gets no separator, and an empty vector gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

// Whether `inner` is `outer` or lies below it, judged by whole path components.
bool is_within(const fs::path& inner, const fs::path& outer)
{
    // Walks both paths component by component for the length of `outer`, so "/v/docs" holds
    // "/v/docs/a.txt" but not "/v/docsx", and a shorter inner path fails when it runs out; an
    // empty `outer` has no components and so contains every path.
    auto outer_it = outer.begin();
    auto inner_it = inner.begin();
    for (; outer_it != outer.end(); ++outer_it, ++inner_it) {
        if (outer_it->empty()) {
            continue; // a trailing separator leaves an empty last component
        }
        if (inner_it == inner.end() || *inner_it != *outer_it) {
            return false;
        }
    }
    return true;
}

} // namespace

// Divides by 1024 until the value is under 1024 or the last unit is reached: 1536 gives "1.5 KB",
// 1048576 gives "1.0 MB", and larger values stay in TB.
std::string format_size(double bytes)
{
    constexpr std::array<std::string_view, 5> UNITS{"B", "KB", "MB", "GB", "TB"};
    double value = bytes > 0 ? bytes : 0.0;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, std::string(UNITS[unit]).c_str());
    return buffer;
}

// With root /v, /v/docs/a.txt shows as "docs/a.txt" and /x/y/a.txt as "a.txt  [y]". The root
// itself is kept out of the relative form, where lexically_relative would yield "."; it takes the
// bracket form, as every path does when no root is set.
std::string display_name_for_path(const fs::path& path, const fs::path& vault_root)
{
    if (!vault_root.empty() && is_within(path, vault_root) && path != vault_root) {
        return path.lexically_relative(vault_root).string();
    }
    return path.filename().string() + "  [" + path.parent_path().filename().string() + "]";
}

bool matches_file_filter(std::string_view display, std::string_view path, std::string_view query)
{
    // Trimming first makes a query of only blanks count as empty, so it lets every entry through.
    const std::string needle = core::to_lower_ascii(core::trim(query));
    if (needle.empty()) {
        return true;
    }
    return contains(core::to_lower_ascii(display), needle) || contains(core::to_lower_ascii(path), needle);
}

std::vector<std::string> build_dashboard_lines(const DashboardFigures& f)
{
    return {
        "Paused jobs: " + std::to_string(f.paused_jobs),
        "Plain files: " + std::to_string(f.plain_files),
        "Legacy files: " + std::to_string(f.legacy_files),
        "Repack needed: " + std::to_string(f.repack_needed_files),
        "Corrupted items: " + std::to_string(f.corrupted_items),
        std::string("Mail configured: ") + (f.mail_ready ? "True" : "False"),
        "Hardware secret store: " + f.secret_store,
        std::string("Container-only mode: ") + (f.container_only ? "on" : "off"),
        std::string("Auto-unmount: ") + (f.auto_unmount ? "on" : "off"),
    };
}

std::string mail_card_text(bool mail_ready, std::string_view diagnostics, std::string_view test_sender)
{
    if (mail_ready) {
        return "Ready";
    }
    const std::string lowered = core::to_lower_ascii(diagnostics);
    const std::string sender = core::to_lower_ascii(test_sender);
    // An empty sender is skipped because the empty string is found in any diagnostics text and
    // would turn every unready card into "Test".
    if ((!sender.empty() && contains(lowered, sender)) || contains(lowered, "test recipient")) {
        return "Test";
    }
    return "Missing";
}

std::string progress_line(const ProgressFigures& progress)
{
    // Speed goes through format_size, so 1536.0 per second prints as "Speed 1.5 KB/s".
    const std::string action = progress.action.empty() ? "Working" : progress.action;
    return action + " " + std::to_string(progress.percent) + "% | Speed " + format_size(progress.speed) +
           "/s | ETA " + std::to_string(progress.eta_seconds) + "s";
}

int job_percent(std::int64_t processed, std::int64_t total)
{
    // Non-positive totals or counts give 0 before any division; otherwise integer division rounds
    // down and the result is capped: 3 of 8 gives 37, 10 of 8 gives 100.
    if (total <= 0 || processed <= 0) {
        return 0;
    }
    return static_cast<int>(std::min<std::int64_t>(100, processed * 100 / total));
}

std::string job_title(std::int64_t id, std::string_view final_path)
{
    // Only the file name of the final path is kept: id 12 with "/v/out/report.pdf" gives "#12
    // report.pdf".
    return "#" + std::to_string(id) + "  " + fs::path(std::string(final_path)).filename().string();
}

std::string job_detail_line(std::string_view job_type, std::int64_t processed, std::int64_t total)
{
    return std::string(job_type) + " | " + std::to_string(job_percent(processed, total)) + "% | " +
           format_size(static_cast<double>(processed)) + " / " + format_size(static_cast<double>(total));
}

std::string job_status_colour(std::string_view status)
{
    const std::string lowered = core::to_lower_ascii(status);
    if (lowered == "running") {
        return "#1d5c63";
    }
    if (lowered == "paused") {
        return "#bd5f2e";
    }
    if (lowered == "cancelled") {
        return "#9a3d2e";
    }
    if (lowered == "completed") {
        return "#2f6f45";
    }
    // Any status other than the four above, in any letter case, gets this fallback colour.
    return "#5d4630";
}

JobButtons job_buttons(std::string_view status)
{
    const std::string s = core::to_lower_ascii(status);
    JobButtons buttons;
    // Per status: running or any unknown status enables pause and cancel; paused enables retry and
    // cancel; cancelled enables only retry; completed enables none.
    buttons.pause = s != "paused" && s != "cancelled" && s != "completed";
    buttons.retry = s == "paused" || s == "cancelled";
    buttons.cancel = s != "cancelled" && s != "completed";
    return buttons;
}

std::string jobs_counts_line(const std::vector<std::string>& statuses)
{
    std::size_t running = 0;
    std::size_t paused = 0;
    std::size_t completed = 0;
    // Statuses other than these three, such as "cancelled", are counted nowhere.
    for (const std::string& status : statuses) {
        const std::string s = core::to_lower_ascii(status);
        running += s == "running" ? 1 : 0;
        paused += s == "paused" ? 1 : 0;
        completed += s == "completed" ? 1 : 0;
    }
    return "Running: " + std::to_string(running) + " | Paused: " + std::to_string(paused) +
           " | Completed: " + std::to_string(completed);
}

std::string job_choice_entry(std::int64_t id, std::string_view status, std::string_view final_path)
{
    // parse_job_choice reads the number from the text before the first "|", so the id must stay
    // the leading field.
    return std::to_string(id) + " | " + std::string(status) + " | " +
           fs::path(std::string(final_path)).filename().string();
}

std::optional<std::int64_t> parse_job_choice(std::string_view entry)
{
    // Without a "|", find returns npos and the whole entry is taken. "12 | paused | x" yields "12"
    // after trimming; "12x", "abc" or a blank entry fail because from_chars must consume the whole
    // trimmed text. A leading minus is accepted, so "-3" gives -3.
    const std::string_view number = core::trim(entry.substr(0, entry.find('|')));
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (error != std::errc() || end != number.data() + number.size() || number.empty()) {
        return std::nullopt;
    }
    return id;
}

std::string compose_file_info(const FileInfoFacts& f)
{
    // Empty optional fields print as "-", and empty tag or collection lists as "None".
    std::vector<std::string> lines{
        "Name: " + f.name,
        "Relative path: " + f.relative_path,
        "Size: " + format_size(static_cast<double>(f.size_bytes)),
        "SHA-256: " + f.sha256,
        "Integrity: " + f.integrity,
        "Algorithm: " + (f.algorithm.empty() ? std::string("-") : f.algorithm),
        "Watermark: " + (f.watermark.empty() ? std::string("-") : f.watermark),
        "Created: " + (f.created.empty() ? std::string("-") : f.created),
        "Updated: " + (f.updated.empty() ? std::string("-") : f.updated),
        "Tags: " + (f.tags.empty() ? std::string("None") : join(f.tags, ", ")),
        "Collections: " + (f.collections.empty() ? std::string("None") : join(f.collections, ", ")),
    };
    const std::size_t versions = std::min(f.versions.size(), VERSIONS_LISTED);
    lines.push_back("Versions stored: " + std::to_string(versions));
    if (versions > 0) {
        // An empty entry becomes a blank line once joined with "\n", separating the sections.
        lines.emplace_back();
        lines.emplace_back("Recent versions:");
        for (std::size_t i = 0; i < versions; ++i) {
            const VersionFacts& v = f.versions[i];
            // Digests longer than 16 characters are cut to their first 16; shorter ones such as
            // the "-" placeholder stay whole, and an empty one prints as "-".
            const std::string digest = v.sha256.size() > VERSION_DIGEST_DIGITS
                                           ? v.sha256.substr(0, VERSION_DIGEST_DIGITS)
                                           : v.sha256;
            lines.push_back("- " + v.file_name + " | " + format_size(static_cast<double>(v.size_bytes)) +
                            " | " + v.created_at + " | " + (digest.empty() ? "-" : digest));
        }
    }
    if (!f.timeline.empty()) {
        lines.emplace_back();
        lines.emplace_back("Timeline:");
        // Only the first TIMELINE_LISTED records are listed, in the order given.
        for (std::size_t i = 0; i < std::min(f.timeline.size(), TIMELINE_LISTED); ++i) {
            const TimelineFacts& t = f.timeline[i];
            lines.push_back("- " + t.created_at + " | " + t.action + " | " + t.status + " | " + t.details);
        }
    }
    return join(lines, "\n");
}

SearchHit match_search_entry(std::string_view display,
                             std::string_view path,
                             const std::vector<std::string>& tags,
                             std::string_view query)
{
    // The query is not trimmed here, and an empty one matches every entry by name. Name wins over
    // tag: tags are checked only when display text and path both miss, and the first matching tag
    // ends the search.
    const std::string needle = core::to_lower_ascii(query);
    if (contains(core::to_lower_ascii(display), needle) || contains(core::to_lower_ascii(path), needle)) {
        return SearchHit::name;
    }
    for (const std::string& tag : tags) {
        if (contains(core::to_lower_ascii(tag), needle)) {
            return SearchHit::tag;
        }
    }
    return SearchHit::none;
}

bool is_content_searchable(const fs::path& path)
{
    static constexpr std::array<std::string_view, 6> SUFFIXES{".md", ".py", ".csv", ".log", ".txt", ".json"};
    // extension() gives only the last suffix with its dot, so "notes.tar.json" counts, and a name
    // without an extension gives an empty string that matches nothing.
    const std::string suffix = core::to_lower_ascii(path.extension().string());
    return std::find(SUFFIXES.begin(), SUFFIXES.end(), suffix) != SUFFIXES.end();
}

std::string
import_root_refusal(const fs::path& root, const std::vector<fs::path>& protected_roots, const fs::path& home)
{
    // Normalising resolves "." and ".." lexically, so "/data/../data/db" equals "/data/db"; links
    // are not followed.
    const fs::path candidate = root.lexically_normal();
    for (const fs::path& raw : protected_roots) {
        if (raw.empty()) {
            continue;
        }
        const fs::path guarded = raw.lexically_normal();
        // Tested both ways: a protected folder, a folder inside it and a folder enclosing it are
        // all refused. An empty root has no components and so counts as enclosing every protected
        // root.
        if (is_within(candidate, guarded) || is_within(guarded, candidate)) {
            return "This location holds the program's own data and cannot be imported: " + root.string();
        }
    }
    // Only the home folder itself is refused here; folders below it pass unless they touch a
    // protected root.
    if (!home.empty() && candidate == home.lexically_normal()) {
        return "The home folder cannot be imported as a whole: " + root.string();
    }
    return {};
}

} // namespace desktop
