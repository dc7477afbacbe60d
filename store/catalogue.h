#pragma once

// What the program remembers about protected files besides their content:
// encryption jobs, watermarks, the vault list, earlier versions, tags and
// collections. Paths are stored exactly as the caller passes them; nothing here
// resolves or normalises a path, so callers use one form per file everywhere.

#include "store/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

/// Job states the program writes; the store accepts any text.
inline constexpr std::string_view JOB_RUNNING = "running";
inline constexpr std::string_view JOB_PAUSED = "paused";
inline constexpr std::string_view JOB_CANCELLED = "cancelled";
inline constexpr std::string_view JOB_COMPLETED = "completed";
/// The one job type the engine writes.
inline constexpr std::string_view JOB_TYPE_ENCRYPT = "encrypt";

inline constexpr std::string_view COLLECTION_NAME_REQUIRED = "Collection name is required";

/// One row of `jobs`: an unfinished (or just finished) encryption.
struct Job
{
    std::int64_t id = 0;
    std::string username;
    std::string job_type;
    std::string source_path;
    std::string temp_path;
    std::string final_path;
    std::string status;
    /// The engine's resumption payload; opaque to the store.
    std::string metadata_json;
    std::int64_t processed_bytes = 0;
    std::int64_t total_bytes = 0;
    std::string created_at;
    std::string updated_at;
};

/**
 * The status read and progress write of one running job, once per chunk, over
 * one connection kept open for the run. Each call is still its own
 * transaction, so the owner's pause or cancel written elsewhere is seen at the
 * next read, and the later write wins as with update_job. Keeping the
 * connection spares a database open and close per chunk, which on a disk
 * costs a checkpoint and a flush each time. One thread at a time.
 */
class JobChannel
{
public:
    explicit JobChannel(std::int64_t job_id);
    /// The job's status, or nullopt when the row is gone.
    std::optional<std::string> status();
    /// As update_job.
    void update(std::int64_t processed_bytes, std::string_view status);

private:
    std::int64_t m_job_id;
    Connection m_conn;
};

/// Inserts a job with status "running", no progress and both times now;
/// returns its number (never reused).
std::int64_t create_job(std::string_view username,
                        std::string_view job_type,
                        std::string_view source_path,
                        std::string_view temp_path,
                        std::string_view final_path,
                        std::string_view metadata_json,
                        std::int64_t total_bytes);
/// Sets progress and status; an unknown job number changes nothing.
void update_job(std::int64_t job_id, std::int64_t processed_bytes, std::string_view status = JOB_RUNNING);
/// Replaces the job's payload; an unknown job number changes nothing.
void set_job_metadata(std::int64_t job_id, std::string_view metadata_json);
/// Sets the status only; progress is untouched.
void set_job_status(std::int64_t job_id, std::string_view status);
/// The whole row, or nullopt when no such job exists.
std::optional<Job> get_job(std::int64_t job_id);
void complete_job(std::int64_t job_id);
void delete_job(std::int64_t job_id);
/// Every job whose status is not "completed", newest first; only the given
/// user's when `username` is not empty.
std::vector<Job> list_incomplete_jobs(std::string_view username = {});

/// Sets the watermark of a path; an existing row keeps its created_at.
void upsert_watermark(std::string_view target_path,
                      std::string_view watermark_text,
                      std::string_view username);
/// The watermark text, or empty text when the path has none.
std::string get_watermark(std::string_view target_path);

/// One row of the vault list.
struct TrackedFile
{
    std::string target_path;
    std::string display_label;
    std::string created_at;
    std::string updated_at;
};

/// Adds the path to the vault list, or replaces its label (created_at stays).
void upsert_tracked_file(std::string_view target_path, std::string_view display_label = {});
/// Removes the path from the list; its tags, watermark, versions and memberships stay.
void remove_tracked_file(std::string_view target_path);
/// Every row, most recently updated first.
std::vector<TrackedFile> list_tracked_files();

/// One stored earlier version of a file.
struct FileVersion
{
    std::int64_t id = 0;
    std::string username;
    std::string target_path;
    std::string version_path;
    std::int64_t size_bytes = 0;
    std::string created_at;
};

void add_file_version(std::string_view username,
                      std::string_view target_path,
                      std::string_view version_path,
                      std::int64_t size_bytes);
/// Up to `limit` versions of the path, newest first (a negative limit lists all).
std::vector<FileVersion> list_file_versions(std::string_view target_path, int limit = 20);
/// Forgets every version of the path; the copies on disk are the caller's to delete.
void delete_file_versions(std::string_view target_path);
/**
 * Forgets every version of the path beyond the newest `keep`, in one
 * transaction, and returns the forgotten rows (only `id` and `version_path`
 * filled), newest first; the caller deletes those copies. A negative `keep`
 * is a nonsensical bound and keeps every version: no data is ever dropped on it.
 */
std::vector<FileVersion> trim_file_versions(std::string_view target_path, std::int64_t keep);

/// Replaces the path's whole tag set: blank items dropped, the rest trimmed,
/// lower-cased, de-duplicated and sorted. No items removes every tag.
void set_file_tags(std::string_view target_path, const std::vector<std::string>& tags);
/// The path's tag names in ascending order.
std::vector<std::string> list_file_tags(std::string_view target_path);

/// One hit of search_tags.
struct TagMatch
{
    std::string target_path;
    std::string tag_name;
};
/// Up to `limit` (path, tag) pairs whose tag contains the trimmed, lower-cased
/// query, ordered by path then tag. The query's "%" and "_" act as SQL LIKE
/// wildcards; an empty query matches every tag.
std::vector<TagMatch> search_tags(std::string_view query, int limit = 100);

/// One collection with its number of members.
struct Collection
{
    std::int64_t id = 0;
    std::string collection_name;
    std::string created_at;
    std::int64_t item_count = 0;
};

/// Creates the collection named by the trimmed name unless it exists (case
/// counts) and returns its number either way. Throws core::Error
/// ("Collection name is required") for a blank name.
std::int64_t create_collection(std::string_view name);
/// Every collection ordered by name, empty ones with item_count 0.
std::vector<Collection> list_collections();
/// Creates the collection when missing, then adds the path unless it is
/// already a member. Two transactions: the collection may remain when the
/// membership insert fails.
void assign_file_to_collection(std::string_view collection_name, std::string_view target_path);
/// The names of the collections that hold the path, ordered by name.
std::vector<std::string> get_file_collections(std::string_view target_path);

} // namespace store
