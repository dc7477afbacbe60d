/*
 * Stores background job records and per-path watermark text. Each free function gets a lent
 * connection through run_write or run_read, so each call is its own transaction or read.
 * JobChannel keeps one ready connection for the life of a single job, so a worker can poll its
 * status and report progress without reopening the database. A job is created as JOB_RUNNING with
 * zero processed bytes and is advanced by update_job or JobChannel::update. It counts as
 * incomplete until its status is exactly 'completed'.
 */
#include "store/catalogue.h"
#include "store/db.h"

namespace store {

namespace {

constexpr std::string_view INSERT_JOB_SQL =
    "INSERT INTO jobs (username, job_type, source_path, temp_path, final_path, status, metadata_json, "
    "processed_bytes, total_bytes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view UPDATE_JOB_SQL =
    "UPDATE jobs SET processed_bytes = ?, status = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view SET_JOB_METADATA_SQL =
    "UPDATE jobs SET metadata_json = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view SET_JOB_STATUS_SQL = "UPDATE jobs SET status = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view SELECT_JOB_STATUS_SQL = "SELECT status FROM jobs WHERE id = ?";
constexpr std::string_view SELECT_JOB_SQL =
    "SELECT id, username, job_type, source_path, temp_path, final_path, status, metadata_json, "
    "processed_bytes, total_bytes, created_at, updated_at FROM jobs WHERE id = ?";
constexpr std::string_view DELETE_JOB_SQL = "DELETE FROM jobs WHERE id = ?";
// Any status other than the literal 'completed' counts as incomplete, so failed jobs and any other
// status are listed too, newest id first.
constexpr std::string_view LIST_INCOMPLETE_JOBS_SQL =
    "SELECT id, username, job_type, source_path, temp_path, final_path, status, metadata_json, "
    "processed_bytes, total_bytes, created_at, updated_at FROM jobs WHERE status != 'completed' "
    "ORDER BY id DESC";
constexpr std::string_view LIST_USER_INCOMPLETE_JOBS_SQL =
    "SELECT id, username, job_type, source_path, temp_path, final_path, status, metadata_json, "
    "processed_bytes, total_bytes, created_at, updated_at FROM jobs WHERE status != 'completed' "
    "AND username = ? ORDER BY id DESC";

// A second write for the same target_path replaces the text and updated_by but keeps the first
// created_at.
constexpr std::string_view UPSERT_WATERMARK_SQL =
    "INSERT INTO watermarks (target_path, watermark_text, updated_by, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(target_path) DO UPDATE SET watermark_text = excluded.watermark_text, "
    "updated_by = excluded.updated_by, updated_at = excluded.updated_at";
constexpr std::string_view SELECT_WATERMARK_SQL =
    "SELECT watermark_text FROM watermarks WHERE target_path = ?";

// Maps every selected column by name, so column order in the SELECT statements does not matter
// here.
Job job_from_row(const Row& row)
{
    Job job;
    job.id = row.integer("id");
    job.username = row.text("username");
    job.job_type = row.text("job_type");
    job.source_path = row.text("source_path");
    job.temp_path = row.text("temp_path");
    job.final_path = row.text("final_path");
    job.status = row.text("status");
    job.metadata_json = row.text("metadata_json");
    job.processed_bytes = row.integer("processed_bytes");
    job.total_bytes = row.integer("total_bytes");
    job.created_at = row.text("created_at");
    job.updated_at = row.text("updated_at");
    return job;
}

} // namespace

// The connection comes from open_ready_connection, so the schema is ensured once here and each
// later status or update call costs one statement.
JobChannel::JobChannel(std::int64_t job_id)
    : m_job_id(job_id)
    , m_conn(detail::open_ready_connection())
{}

std::optional<std::string> JobChannel::status()
{
    const auto row = m_conn.query_one(SELECT_JOB_STATUS_SQL, {m_job_id});
    // A missing row, for example after delete_job, yields nullopt rather than an empty status.
    if (!row) {
        return std::nullopt;
    }
    return row->text("status");
}

void JobChannel::update(std::int64_t processed_bytes, std::string_view status)
{
    // Uses the channel's own connection and transaction instead of run_write, so a progress update
    // does not borrow a lent connection.
    Transaction tx(m_conn);
    m_conn.execute(UPDATE_JOB_SQL, {processed_bytes, status, utc_now(), m_job_id});
    tx.commit();
}

std::int64_t create_job(std::string_view username,
                        std::string_view job_type,
                        std::string_view source_path,
                        std::string_view temp_path,
                        std::string_view final_path,
                        std::string_view metadata_json,
                        std::int64_t total_bytes)
{
    return run_write([&](Connection& conn) {
        // One timestamp fills both created_at and updated_at, so a new job has them equal.
        const std::string now = utc_now();
        conn.execute(INSERT_JOB_SQL,
                     {username,
                      job_type,
                      source_path,
                      temp_path,
                      final_path,
                      JOB_RUNNING,
                      metadata_json,
                      0,
                      total_bytes,
                      now,
                      now});
        // Read on the same connection inside the transaction, so it is the id of the row just
        // inserted.
        return conn.last_insert_id();
    });
}

void update_job(std::int64_t job_id, std::int64_t processed_bytes, std::string_view status)
{
    run_write([&](Connection& conn) {
        conn.execute(UPDATE_JOB_SQL, {processed_bytes, status, utc_now(), job_id});
    });
}

void set_job_metadata(std::int64_t job_id, std::string_view metadata_json)
{
    run_write([&](Connection& conn) {
        conn.execute(SET_JOB_METADATA_SQL, {metadata_json, utc_now(), job_id});
    });
}

void set_job_status(std::int64_t job_id, std::string_view status)
{
    run_write([&](Connection& conn) { conn.execute(SET_JOB_STATUS_SQL, {status, utc_now(), job_id}); });
}

std::optional<Job> get_job(std::int64_t job_id)
{
    return run_read([&](Connection& conn) -> std::optional<Job> {
        const auto row = conn.query_one(SELECT_JOB_SQL, {job_id});
        if (!row) {
            return std::nullopt;
        }
        return job_from_row(*row);
    });
}

void complete_job(std::int64_t job_id)
{
    // Only the status changes to JOB_COMPLETED; processed_bytes keeps its last reported value.
    set_job_status(job_id, JOB_COMPLETED);
}

void delete_job(std::int64_t job_id)
{
    run_write([&](Connection& conn) { conn.execute(DELETE_JOB_SQL, {job_id}); });
}

std::vector<Job> list_incomplete_jobs(std::string_view username)
{
    const Rows rows = run_read([&](Connection& conn) {
        // An empty username lists incomplete jobs of every user.
        if (username.empty()) {
            return conn.query(LIST_INCOMPLETE_JOBS_SQL);
        }
        return conn.query(LIST_USER_INCOMPLETE_JOBS_SQL, {username});
    });
    // Rows are converted after run_read returns, so the lent connection is given back before the
    // Job objects are built.
    std::vector<Job> jobs;
    jobs.reserve(rows.size());
    for (const Row& row : rows) {
        jobs.push_back(job_from_row(row));
    }
    return jobs;
}

void upsert_watermark(std::string_view target_path,
                      std::string_view watermark_text,
                      std::string_view username)
{
    run_write([&](Connection& conn) {
        const std::string now = utc_now();
        conn.execute(UPSERT_WATERMARK_SQL, {target_path, watermark_text, username, now, now});
    });
}

std::string get_watermark(std::string_view target_path)
{
    return run_read([&](Connection& conn) {
        const auto row = conn.query_one(SELECT_WATERMARK_SQL, {target_path});
        // A path without a watermark gives an empty string, the same as one stored as empty text.
        return row ? row->text("watermark_text") : std::string();
    });
}

} // namespace store
