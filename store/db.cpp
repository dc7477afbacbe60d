#include "store/db.h"

#include "core/clock.h"
#include "core/environment.h"
#include "store/schema.h"

#include <sqlite3.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DB_FILE_NAME = "secure_terminal.db";
constexpr std::string_view LEGACY_FOLDER_NAME = ".secure_terminal_data";

constexpr std::string_view INSERT_AUDIT_SQL =
    "INSERT INTO audit_logs (username, action, target_path, status, details, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view LIST_AUDIT_SQL =
    "SELECT id, username, action, target_path, status, details, created_at "
    "FROM audit_logs ORDER BY id DESC LIMIT ?";

std::optional<fs::path> explicit_db_path()
{
    if (auto value = core::env_text("SECURE_DB_PATH")) {
        return core::expand_user(*value);
    }
    return std::nullopt;
}

// Folders the program creates for its data are private from the start.
void create_private_dirs(const fs::path& folder)
{
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    fs::create_directories(folder);
    for (const fs::path& created : missing) {
        fs::permissions(created, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
}

void create_parent(const fs::path& file)
{
    const fs::path parent = file.parent_path();
    if (!parent.empty()) {
        create_private_dirs(parent);
    }
}

// Copies the tree with its file times. Best effort by design: a partly copied
// tree is better than none, and the next start must not fail on it.
void copy_tree_with_times(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), from, ec);
        if (ec) {
            break;
        }
        const fs::path dest = to / rel;
        if (it->is_directory(ec)) {
            fs::create_directories(dest, ec);
        } else if (it->is_regular_file(ec)) {
            fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
            if (!ec) {
                fs::last_write_time(dest, fs::last_write_time(it->path(), ec), ec);
            }
        }
        ec.clear();
    }
}

struct FileIdentity
{
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t schema_version = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::mutex g_schema_mutex;
std::map<std::string, FileIdentity> g_ensured;

std::optional<FileIdentity> identity_of(const fs::path& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino};
}

// One idle connection per database file, held for the life of the process. Every store
// operation opens and closes a connection of its own; when the last connection to a file
// closes, SQLite checkpoints the write-ahead log, flushes it to disk and deletes it, and the
// next one to open builds the log's index afresh. With one connection always open, a
// settings read costs a read and no disk flush.
struct HeldConnection
{
    FileIdentity identity;
    Connection connection;
};
std::map<std::string, HeldConnection> g_held_open;
// Raised when the files behind the store are swapped under a running process, so no thread
// lends a connection opened before.
std::atomic<std::uint64_t> g_lending_generation{0};

void hold_open(const fs::path& path)
{
    const auto identity = identity_of(path);
    if (!identity) {
        return;
    }
    std::lock_guard lock(g_schema_mutex);
    const auto it = g_held_open.find(path.string());
    if (it != g_held_open.end() && it->second.identity == *identity) {
        return;
    }
    try {
        // A file put in place of the one held (a restore, a test) gets a connection of its own.
        Connection held = Connection::open(path);
        g_held_open.insert_or_assign(path.string(), HeldConnection{*identity, std::move(held)});
    } catch (const Error&) {
        // Holding the file open only saves time; the operation itself already has its connection.
    }
}

} // namespace

namespace detail {

fs::path compute_default_app_dir()
{
    if (auto local = core::env_text("LOCALAPPDATA")) {
        return fs::path(*local) / "Tarnwick";
    }
    if (auto roaming = core::env_text("APPDATA")) {
        return fs::path(*roaming) / "Tarnwick";
    }
    return core::home_dir() / ".tarnwick";
}

fs::path legacy_data_dir()
{
    return core::resource_dir() / LEGACY_FOLDER_NAME;
}

void prepare_default_app_dir(const fs::path& default_dir)
{
    std::error_code ec;
    if (!fs::exists(default_dir, ec)) {
        const fs::path legacy = legacy_data_dir();
        if (fs::is_directory(legacy, ec)) {
            copy_tree_with_times(legacy, default_dir);
        }
    }
    create_private_dirs(default_dir);
}

void ensure_schema(Connection& conn)
{
    // The schema cookie alongside the inode tells a file we prepared from one
    // that replaced it, even when the file system hands out the same inode again.
    const auto schema_cookie = [&conn] {
        return conn.query_one("PRAGMA schema_version")->integer("schema_version");
    };
    const std::string key = conn.path().string();
    auto identity = identity_of(conn.path());
    if (identity) {
        identity->schema_version = schema_cookie();
        std::lock_guard lock(g_schema_mutex);
        const auto it = g_ensured.find(key);
        if (it != g_ensured.end() && it->second == *identity) {
            return;
        }
    }
    conn.exec_script(SCHEMA_SQL);
    if (auto after = identity_of(conn.path())) {
        after->schema_version = schema_cookie();
        std::lock_guard lock(g_schema_mutex);
        g_ensured[key] = *after;
    }
}

void make_owner_only(const fs::path& path) noexcept
{
    // The database holds the password verifier, wrapped keys, paths and the
    // owner's address; SQLite's journal files take the database's mode.
    for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path p = path.string() + std::string(suffix);
        struct stat st
        {
        };
        if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
            continue;
        }
        // Only access is taken away: a locked folder (mode 000) stays locked.
        const mode_t wanted = st.st_mode & 07700;
        if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 07777) != wanted) {
            (void)::chmod(p.c_str(), wanted);
        }
    }
}

void forget_ensured_schemas()
{
    std::lock_guard lock(g_schema_mutex);
    g_ensured.clear();
    g_held_open.clear();
    g_lending_generation.fetch_add(1);
}

Connection open_ready_connection()
{
    Connection conn = get_connection();
    ensure_schema(conn);
    hold_open(conn.path());
    return conn;
}

namespace {

// The connection a thread gave back last, with the file it was opened on. While it is open
// its file cannot be freed, so a file with the same device and inode is the same file.
struct KeptConnection
{
    Connection connection;
    FileIdentity identity;
    std::uint64_t generation = 0;
};
thread_local std::optional<KeptConnection> t_kept;

Connection take_kept_connection()
{
    if (t_kept) {
        KeptConnection kept = std::move(*t_kept);
        t_kept.reset();
        const fs::path path = get_db_path();
        const auto identity = identity_of(path);
        if (kept.generation == g_lending_generation.load() && kept.connection.path() == path && identity &&
            *identity == kept.identity) {
            ensure_schema(kept.connection);
            return std::move(kept.connection);
        }
    }
    return open_ready_connection();
}

} // namespace

LentConnection::LentConnection()
    : m_conn(take_kept_connection())
    , m_exceptions_at_start(std::uncaught_exceptions())
{}

LentConnection::~LentConnection()
{
    // Only a connection in a known state is kept: outside any transaction, and not given back
    // by an operation that failed halfway.
    if (t_kept || std::uncaught_exceptions() > m_exceptions_at_start ||
        sqlite3_get_autocommit(m_conn.handle()) == 0) {
        return;
    }
    if (const auto identity = identity_of(m_conn.path())) {
        t_kept = KeptConnection{std::move(m_conn), *identity, g_lending_generation.load()};
    }
}

} // namespace detail

fs::path get_app_dir()
{
    if (auto db_path = explicit_db_path()) {
        create_parent(*db_path);
        return db_path->parent_path();
    }
    // Fixed for the life of the process: moving the data folder under a running
    // program would split its state across two places.
    static const fs::path default_dir = detail::compute_default_app_dir();
    detail::prepare_default_app_dir(default_dir);
    return default_dir;
}

fs::path get_db_path()
{
    if (auto db_path = explicit_db_path()) {
        create_parent(*db_path);
        return *db_path;
    }
    return get_app_dir() / DB_FILE_NAME;
}

Connection get_connection()
{
    const fs::path path = get_db_path();
    create_parent(path);
    try {
        Connection conn = Connection::open(path);
        detail::make_owner_only(path);
        return conn;
    } catch (const Error& e) {
        // Only a file that cannot be opened at all is set aside; a damaged
        // database that opens stays in place for the owner to inspect.
        if (!e.is_cannot_open()) {
            throw;
        }
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        const std::string stamp = core::utc_stamp14(core::now());
        const fs::path aside =
            path.parent_path() / (path.stem().string() + ".corrupt-" + stamp + path.extension().string());
        fs::rename(path, aside, ec);
        // The write-ahead log and its index belong to the file set aside: left
        // beside the fresh database, SQLite would replay the old log into it.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const fs::path companion = path.string() + suffix;
            std::error_code companion_ec;
            if (!ec && fs::exists(fs::symlink_status(companion, companion_ec))) {
                fs::rename(companion, aside.string() + suffix, companion_ec);
            }
        }
    }
    Connection conn = Connection::open(path);
    detail::make_owner_only(path);
    return conn;
}

void tighten_data_folder() noexcept
{
    try {
        const fs::path dir = get_app_dir();
        struct stat st
        {
        };
        // A folder another account owns (a shared parent named through
        // SECURE_DB_PATH) is not ours to change; the database file still is.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            detail::make_owner_only(get_db_path());
            return;
        }
        detail::make_owner_only(dir);
        std::error_code ec;
        for (auto it =
                 fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            detail::make_owner_only(it->path());
        }
    } catch (...) {
    }
}

void init_database()
{
    Connection conn = get_connection();
    conn.exec_script(SCHEMA_SQL);
}

std::string utc_now()
{
    return core::utc_now();
}

void log_audit(std::string_view username,
               std::string_view action,
               std::string_view target_path,
               std::string_view status,
               std::string_view details)
{
    run_write([&](Connection& conn) {
        conn.execute(INSERT_AUDIT_SQL, {username, action, target_path, status, details, utc_now()});
    });
}

Rows list_audit_logs(int limit)
{
    // SQLite reads a negative LIMIT as "no limit", which is what a negative bound means here.
    return run_read([&](Connection& conn) { return conn.query(LIST_AUDIT_SQL, {limit}); });
}

} // namespace store
