#include "desktop/open/open_copy_files.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/random.h"
#include "engine/file_protection.h"
#include "engine/stream_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SESSION_NAME_BYTES = 6;
constexpr int NAME_ATTEMPTS = 32;

// A name beside `target` that nothing holds yet; the caller creates it exclusively, so a race
// loses with an error instead of writing through someone else's file.
fs::path temporary_sibling(const fs::path& target)
{
    return target.parent_path() /
           ("." + target.filename().string() + "." + core::to_hex(core::random_bytes(4)) + ".tmp");
}

// Copies `from` into a new file at `to` and forces it to the storage device.
void copy_synced(const fs::path& from, const fs::path& to)
{
    // The source opens first: a missing source must not look like a taken temporary name.
    engine::detail::StreamFile in(from, engine::detail::StreamFile::Mode::Read);
    engine::detail::StreamFile out(to, engine::detail::StreamFile::Mode::Create);
    engine::detail::copy_rest_and_close(in, out);
}

// Writes a synced copy of `from` beside `to` and renames it over `to`; the temporary copy goes
// again when anything fails.
void copy_then_rename(const fs::path& from, const fs::path& to, bool keep_time)
{
    fs::path temp;
    for (int attempt = 0;; ++attempt) {
        temp = temporary_sibling(to);
        try {
            copy_synced(from, temp);
            break;
        } catch (const core::Error&) {
            std::error_code ec;
            const bool taken = fs::exists(fs::symlink_status(temp, ec));
            if (!taken || attempt >= NAME_ATTEMPTS) {
                if (!taken) {
                    fs::remove(temp, ec);
                }
                throw;
            }
        }
    }
    std::error_code ec;
    if (keep_time) {
        fs::last_write_time(temp, fs::last_write_time(from, ec), ec);
    }
    fs::rename(temp, to, ec);
    if (ec) {
        // The copy may be plaintext: it goes the way every plain copy goes.
        engine::best_effort_secure_delete(temp);
        throw core::Error("Could not replace " + to.string() + ": " + ec.message());
    }
    engine::detail::sync_directory(to.parent_path());
}

} // namespace

fs::path create_session_folder(const fs::path& root)
{
    engine::harden_temp_directory(root);
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const fs::path folder = root / (std::string(SESSION_FOLDER_PREFIX) +
                                        core::to_hex(core::random_bytes(SESSION_NAME_BYTES)));
        std::error_code ec;
        // create_directory reports false for a name that exists: a folder someone else made is
        // never reused for a plain copy.
        if (fs::create_directory(folder, ec) && !ec) {
            engine::harden_temp_directory(folder);
            return folder;
        }
        if (ec) {
            throw core::Error("Could not create a session folder in " + root.string() + ": " + ec.message());
        }
    }
    throw core::Error("Could not create a session folder in " + root.string());
}

void wipe_tree(const fs::path& folder)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) {
        return;
    }
    if (!fs::is_directory(status)) {
        if (fs::is_regular_file(status)) {
            engine::best_effort_secure_delete(folder);
        } else {
            fs::remove(folder, ec);
        }
        return;
    }
    // Owner access first: a copy hardened read-only, or a folder left without rights, must still go.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
        wipe_tree(entry);
    }
    fs::remove_all(folder, ec);
}

void write_open_copy_record(const fs::path& session_folder, const OpenCopyRecord& record)
{
    core::Json json;
    json["target"] = record.target.string();
    json["copy"] = record.copy_name;
    json["sha256"] = record.sha256;
    const std::string text = core::dump_json(json);
    const fs::path path = session_folder / OPEN_COPY_RECORD_NAME;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            throw core::Error("Could not record the open copy in " + session_folder.string());
        }
    }
    engine::harden_temp_file(path);
}

std::optional<OpenCopyRecord> read_open_copy_record(const fs::path& session_folder)
{
    std::ifstream in(session_folder / OPEN_COPY_RECORD_NAME, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        const core::Json json = core::parse_json(text);
        OpenCopyRecord record;
        record.target = json.at("target").get<std::string>();
        record.copy_name = json.at("copy").get<std::string>();
        record.sha256 = json.at("sha256").get<std::string>();
        // The name must stay inside its folder, whatever the record says.
        const fs::path name(record.copy_name);
        if (record.copy_name.empty() || name.filename() != name || name == "." || name == "..") {
            return std::nullopt;
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<LeftoverCopy> clear_temp_root_keeping_edits(const fs::path& root)
{
    std::vector<LeftoverCopy> kept;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        return kept;
    }
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        try {
            std::error_code entry_ec;
            const bool session = fs::is_directory(fs::symlink_status(entry, entry_ec)) &&
                                 entry.filename().string().starts_with(SESSION_FOLDER_PREFIX);
            if (session) {
                if (const auto record = read_open_copy_record(entry)) {
                    const fs::path copy = entry / record->copy_name;
                    const std::string now = file_sha256(copy);
                    // Edits are never deleted silently: the copy waits to be relocked.
                    if (!now.empty() && now != record->sha256) {
                        kept.push_back({entry, copy, record->target});
                        continue;
                    }
                }
            }
            wipe_tree(entry);
        } catch (...) {
            // One entry that cannot be judged or removed must not keep the others.
        }
    }
    return kept;
}

void remove_temp_path(const fs::path& copy)
{
    if (copy.empty()) {
        return;
    }
    try {
        engine::best_effort_secure_delete(copy);
        const fs::path parent = copy.parent_path();
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(parent, ec)) &&
            parent.filename().string().starts_with(SESSION_FOLDER_PREFIX)) {
            wipe_tree(parent);
        }
    } catch (...) {
        // Removal is best effort; the stale clean-up of a later start or the panic lock retries.
    }
}

void move_file(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) {
        return;
    }
    if (ec.value() != EXDEV) {
        throw core::Error("Could not move " + from.string() + " to " + to.string() + ": " + ec.message());
    }
    copy_then_rename(from, to, /*keep_time=*/true);
    engine::best_effort_secure_delete(from);
}

void replace_with_copy(const fs::path& source, const fs::path& target)
{
    copy_then_rename(source, target, /*keep_time=*/true);
}

std::string file_sha256(const fs::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        return {};
    }
    return hash.result().toHex().toStdString();
}

// The window must stay responsive, and an opener that never returns must not hold a relock or
// clean-up timer hostage: the opener is not waited for.
void start_default_program(const fs::path& file)
{
#ifdef _WIN32
    engine::open_with_default_app(file);
#else
#ifdef __APPLE__
    const QString opener = "open";
#else
    const QString opener = "xdg-open";
#endif
    if (!QProcess::startDetached(opener, {QString::fromStdString(file.string())})) {
        throw core::Error("Could not start the default program (" + opener.toStdString() + ") for " +
                          file.filename().string());
    }
#endif
}

bool file_held_open(const fs::path& file)
{
#ifdef __linux__
    std::error_code ec;
    const fs::path wanted = fs::canonical(file, ec);
    if (ec) {
        return false;
    }
    const std::string self = std::to_string(::getpid());
    for (fs::directory_iterator procs("/proc", ec), end; !ec && procs != end; procs.increment(ec)) {
        const std::string pid = procs->path().filename().string();
        if (pid == self || pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        // Processes of other users, and those that end meanwhile, cannot be read: skipped.
        std::error_code fd_ec;
        for (fs::directory_iterator fds(procs->path() / "fd", fd_ec), fds_end; !fd_ec && fds != fds_end;
             fds.increment(fd_ec)) {
            std::error_code link_ec;
            const fs::path link = fs::read_symlink(fds->path(), link_ec);
            if (!link_ec && link == wanted) {
                return true;
            }
        }
    }
#else
    static_cast<void>(file);
#endif
    return false;
}

bool is_inside_folder(const fs::path& path, const fs::path& folder)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) {
        return false;
    }
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) {
        return false;
    }
    const fs::path relative = resolved.lexically_relative(base);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

} // namespace desktop
