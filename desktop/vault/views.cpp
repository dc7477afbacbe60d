/*
 * Fills the main window's vault views: the file list, the selected file's details and summary, the
 * audit box and the dashboard. scan_file_list walks the vault folder under an UnlockScope and adds
 * tracked files found elsewhere. It runs either on the window thread (refresh_file_list) or on a
 * worker (refresh_file_list_in_background), and its entries land in m_all_vault_files. Each new
 * list bumps m_list_generation, which drops a background result that arrives after a newer list
 * and tells apply_file_filter to rebuild its rows instead of only hiding them. Rows carry their
 * file path under Qt::UserRole, and details and hashes are cached per resolved path while the file
 * token stays the same.
 */
#include "core/container_format.h"
#include "core/environment.h"
#include "core/errors.h"
#include "desktop/rules/ui_selection.h"
#include "desktop/rules/ui_vault.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/file_protection.h"
#include "engine/integrity.h"
#include "mail/messages.h"
#include "platform/runtime_guard.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/db.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Longest age of a stored integrity report before refresh_dashboard collects a new one, even when
// the signature has not changed.
constexpr double DASHBOARD_CACHE_SECONDS = 4.0;
// Age limit handed to get_cached_mail_diagnostics.
constexpr double MAIL_DIAG_MAX_AGE = 15.0;
// Audit rows read for the audit box.
constexpr int AUDIT_ROWS = 30;
// Audit rows searched for the selected file's timeline; only the matching ones are shown.
constexpr int TIMELINE_SOURCE_ROWS = 120;
// Versions listed in the file details, each hashed every time the details are built.
constexpr int FILE_INFO_VERSIONS = 5;
// Shown as the only list row while the required container is unmounted; is_placeholder_text
// recognises it, so no action takes it for a file.
constexpr std::string_view VHD_REQUIRED_ROW = "Mount the configured VHD container to access the vault.";
constexpr std::string_view VHD_REQUIRED_DASHBOARD =
    "Configured VHD container is not mounted. Vault features are paused until the secure container is "
    "attached.";

// Compared by text: the empty-vault and no-match rows from apply_file_filter and the
// unmounted-container row. A file whose display equals one of these texts counts as a placeholder
// too.
bool is_placeholder_text(const QString& text)
{
    return text == qtr("no_files_vault") || text == qtr("no_files_filter") ||
           text == to_qstring(VHD_REQUIRED_ROW);
}

// Size, modification time in nanoseconds and inode: a file rewritten within one second, or
// replaced by another of the same size, is a different file to the caches. "-" when missing.
QString file_token(const QString& path)
{
    // stat follows links, so the token describes a link's target; any failure gives "-". Example:
    // 1024 bytes, modified 5 s plus 7 ns after the epoch, inode 42 gives "1024:5000000007:42".
    struct stat info
    {
    };
    if (::stat(to_std(path).c_str(), &info) != 0) {
        return "-";
    }
    const long long mtime_ns =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return QString("%1:%2:%3")
        .arg(static_cast<long long>(info.st_size))
        .arg(mtime_ns)
        .arg(static_cast<qulonglong>(info.st_ino));
}

QString resolved_text(const QString& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(to_std(path)), ec);
    // Falls back to the text as given, so cache keys still work for paths that cannot be resolved.
    return ec ? path : to_qstring(resolved.string());
}

void set_box_text(QPlainTextEdit* box, QString& cache, const QString& text)
{
    // A missing box leaves the cache untouched, and an equal text skips setPlainText, so a refresh
    // with nothing new leaves the box alone.
    if (box == nullptr || cache == text) {
        return;
    }
    cache = text;
    box->setPlainText(text);
}

QString join_lines(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& line : lines) {
        out << to_qstring(line);
    }
    return out.join('\n');
}

// The parser is chosen by the file's magic; any other magic, or a parse failure, gives "-" for all
// three fields. Fields a header leaves empty come back empty and are filled in by
// refresh_file_info.
std::tuple<std::string, std::string, std::string> header_fields(const fs::path& path)
{
    try {
        const std::string magic = core::get_encrypted_file_magic(path);
        std::optional<core::ParsedFile> parsed;
        if (magic == "SCV1") {
            parsed = core::parse_new_format(path);
        } else if (magic == "SEC5") {
            parsed = core::parse_legacy_v5(path);
        }
        if (parsed) {
            return {parsed->metadata.algorithm, parsed->metadata.watermark, parsed->metadata.created_at};
        }
    } catch (const std::exception&) {
        // A header that cannot be read shows as "-"; the integrity line says why.
    }
    return {"-", "-", "-"};
}

bool is_gone(const fs::path& path)
{
    std::error_code ec;
    static_cast<void>(fs::symlink_status(path, ec));
    // Only these two errors mean gone. Any other error, such as a permission refusal, leaves the
    // file present, and symlink_status makes a dangling link present too.
    return ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory);
}

// The vault folder's files, then the tracked files elsewhere that still exist. Runs on any
// thread: it touches no widget and reads the store through the thread's own connection.
std::vector<FileListEntry> scan_file_list(const std::vector<fs::path>& folders,
                                          bool include_tracked,
                                          const QString& unavailable_note,
                                          const QString& missing_note)
{
    // seen holds every path listed so far, so a tracked file inside the vault folder is not listed
    // twice.
    std::vector<FileListEntry> entries;
    std::set<std::string> seen;
    std::error_code vault_ec;
    // folders must not be empty: its last element is the vault folder, the one walked and the base
    // of display names.
    fs::path vault = fs::weakly_canonical(folders.back(), vault_ec);
    if (vault_ec) {
        vault = folders.back();
    }
    {
        // Unlocks the given folders only for the walk; they are released when this block ends,
        // before the store is read.
        const UnlockScope scope(folders);
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(vault, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end;
             it.increment(ec)) {
            std::error_code status_ec;
            // Links are kept out by symlink_status, and the engine's lock markers are not vault
            // files.
            if (fs::is_regular_file(it->symlink_status(status_ec)) && !engine::is_lock_marker(it->path())) {
                files.push_back(it->path());
            }
        }
        // Sorted, so the rows follow path order rather than the directory's own order.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            seen.insert(file.string());
            engine::protect_encrypted_path(file);
            entries.push_back({to_qstring(display_name_for_path(file, vault)), to_qstring(file.string())});
        }
    }
    if (include_tracked) {
        std::vector<store::TrackedFile> tracked;
        try {
            // An unreadable store lists the vault folder alone; the warning is logged, not shown.
            tracked = store::list_tracked_files();
        } catch (const std::exception& error) {
            platform::log_event("warn",
                                {{"message", std::string("Tracked files unreadable: ") + error.what()}});
        }
        for (const store::TrackedFile& row : tracked) {
            const fs::path path(row.target_path);
            std::error_code ec;
            // status follows links, so a tracked link to a regular file is listed; an existing
            // entry that is not a regular file is skipped.
            const fs::file_status status = fs::status(path, ec);
            // A file gone from the disk stays listed as missing: dropping it silently would hide
            // that something removed it. The owner takes it off the list. One that cannot be
            // reached right now (a locked folder, an unplugged disk) shows as unavailable.
            const bool gone =
                ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory);
            if (!ec && !fs::is_regular_file(status)) {
                continue;
            }
            // Skips a file already listed from the vault folder, or a tracked row that repeats a
            // path.
            if (!seen.insert(row.target_path).second) {
                continue;
            }
            QString display = to_qstring(core::trim(row.display_label)).trimmed();
            if (display.isEmpty()) {
                // Tracked paths are stored resolved; only the vault folder needs resolving, once.
                display = to_qstring(display_name_for_path(path, vault));
            }
            if (ec) {
                // The label gets two spaces and the note in parentheses, for example "a.pdf  (" +
                // note + ")".
                display += "  (" + (gone ? missing_note : unavailable_note) + ")";
            } else {
                engine::protect_encrypted_path(path);
            }
            entries.push_back({display, to_qstring(row.target_path), gone});
        }
    }
    return entries;
}

} // namespace

void MainWindow::refresh_all()
{
    // start() on a running QTimer restarts it, so refresh requests close together push the timeout
    // back instead of piling up.
    m_refresh_timer->start();
}

void MainWindow::perform_refresh_all()
{
    // The list and its count follow when the worker has checked every file.
    refresh_file_list_in_background(/*select_container=*/true);
    // The other views refresh now from the rows shown; show_file_list refreshes the details again
    // when the new list lands.
    apply_action_visibility();
    apply_owner_badge();
    refresh_dashboard(/*select_container=*/false);
    refresh_jobs_view();
    refresh_file_info();
    refresh_audit();
    refresh_management_summary();
}

void MainWindow::refresh_after_vault_change()
{
    // Synchronous, unlike perform_refresh_all, so the count, details and action states below see
    // the changed list. Its generation bump also drops any background scan started before the
    // change.
    refresh_file_list(/*select_container=*/true);
    apply_action_visibility();
    apply_owner_badge();
    m_stat_values["files"]->setText(QString::number(m_all_vault_files.size()));
    refresh_dashboard(/*select_container=*/false);
    refresh_jobs_view();
    refresh_file_info();
    refresh_audit();
    refresh_action_states();
}

void MainWindow::apply_owner_badge()
{
    if (m_owner_email.trimmed().isEmpty()) {
        m_owner_badge_label->setText(qtr("not_configured"));
    } else {
        m_owner_badge_label->setText(
            to_qstring(tr_format("owner_badge", {{"email", to_std(m_owner_email)}})));
    }
}

bool MainWindow::show_disk_required_row()
{
    if (!requires_mounted_container() || is_vhd_mounted_for_external_open()) {
        return false;
    }
    // The generation bump makes a scan already running discard its result and makes the next
    // filter rebuild its rows.
    m_all_vault_files.clear();
    ++m_list_generation;
    m_file_list->clear();
    m_file_list->addItem(to_qstring(VHD_REQUIRED_ROW));
    refresh_action_states();
    return true;
}

void MainWindow::refresh_file_list(bool select_container)
{
    if (select_container) {
        refresh_active_container();
    }
    if (show_disk_required_row()) {
        return;
    }
    m_all_vault_files = scan_file_list(active_container_folders(),
                                       !container_only_enabled(),
                                       qtr("file_unavailable"),
                                       qtr("file_missing_note"));
    ++m_list_generation;
    apply_file_filter();
    refresh_action_states();
}

void MainWindow::refresh_file_list_in_background(bool select_container)
{
    // Only one scan runs at a time. A request made meanwhile is remembered, the container
    // selection is kept if any merged request asked for it, and finish starts one more scan.
    if (m_file_scan.valid()) {
        m_file_scan_again = true;
        m_file_scan_again_selects_container = m_file_scan_again_selects_container || select_container;
        return;
    }
    if (select_container) {
        refresh_active_container();
    }
    if (show_disk_required_row()) {
        m_stat_values["files"]->setText("0");
        return;
    }
    // Filled by the worker and read by finish; it stays empty when the scan threw.
    auto scanned = std::make_shared<std::optional<std::vector<FileListEntry>>>();
    // started_at is the generation at launch. refresh_file_list, show_disk_required_row and
    // show_file_list all bump it, which makes this scan stale.
    const auto finish = [this, scanned, started_at = m_list_generation] {
        // get() waits for the task, which returns right after posting finish, and leaves
        // m_file_scan invalid so the next request can start a scan.
        m_file_scan.get();
        // A list filled in the meantime (after an import, say) is newer than this scan.
        if (*scanned && m_list_generation == started_at) {
            show_file_list(std::move(**scanned));
        }
        // The flags are cleared before the call, so the new scan starts with no pending request.
        if (m_file_scan_again) {
            const bool select = m_file_scan_again_selects_container;
            m_file_scan_again = false;
            m_file_scan_again_selects_container = false;
            refresh_file_list_in_background(select);
        }
    };
    // Folders, the tracked-files switch and both translated notes are evaluated here on the window
    // thread and captured by value, so the worker needs nothing else from the window.
    m_file_scan =
        std::async(std::launch::async,
                   [this,
                    scanned,
                    finish,
                    folders = active_container_folders(),
                    include_tracked = !container_only_enabled(),
                    note = qtr("file_unavailable"),
                    missing_note = qtr("file_missing_note")] {
                       try {
                           *scanned = scan_file_list(folders, include_tracked, note, missing_note);
                       } catch (const std::exception& error) {
                           // The rows shown stay; the next refresh tries again.
                           platform::log_event(
                               "warn", {{"message", std::string("Vault list unreadable: ") + error.what()}});
                       }
                       // Delivered on the window's thread; dropped if the window is gone.
                       QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
                   });
}

void MainWindow::show_file_list(std::vector<FileListEntry> entries)
{
    // The generation bump forces apply_file_filter to rebuild the rows from the new entries.
    m_all_vault_files = std::move(entries);
    ++m_list_generation;
    apply_file_filter();
    refresh_action_states();
    m_stat_values["files"]->setText(QString::number(m_all_vault_files.size()));
    refresh_file_info();
}

void MainWindow::apply_file_filter()
{
    const std::string query = to_std(m_filter_edit->text());
    // With signals blocked, selection handlers do not run for each row changed or hidden; painting
    // stays off until the end.
    const QSignalBlocker blocker(m_file_list);
    m_file_list->setUpdatesEnabled(false);
    // The rows are made once per list refresh; a keystroke only shows and hides them, which
    // keeps the filter quick on a large vault.
    const bool rows_current =
        m_file_list->property("entries_generation").toULongLong() == m_list_generation &&
        m_file_list->count() >= static_cast<int>(m_all_vault_files.size());
    if (!rows_current) {
        // The current row and the selection are kept by stored path, so they survive a rebuild
        // that lists the same files again.
        const QString current = m_file_list->currentItem() != nullptr
                                    ? m_file_list->currentItem()->data(Qt::UserRole).toString()
                                    : QString();
        // A refresh in the background must not take the owner's selection away between a click
        // and the action that follows it.
        QSet<QString> selected;
        for (const QListWidgetItem* item : m_file_list->selectedItems()) {
            selected.insert(item->data(Qt::UserRole).toString());
        }
        m_file_list->clear();
        // One insertion of all rows: a row at a time makes the view lay itself out per row.
        QStringList labels;
        labels.reserve(static_cast<qsizetype>(m_all_vault_files.size()));
        for (const FileListEntry& entry : m_all_vault_files) {
            labels.append(entry.display);
        }
        m_file_list->addItems(labels);
        QListWidgetItem* current_item = nullptr;
        {
            // The stored path is not shown, so the view need not hear of it.
            const QSignalBlocker model_quiet(m_file_list->model());
            for (int row = 0; row < static_cast<int>(m_all_vault_files.size()); ++row) {
                const FileListEntry& entry = m_all_vault_files[static_cast<std::size_t>(row)];
                QListWidgetItem* item = m_file_list->item(row);
                item->setData(Qt::UserRole, entry.path);
                if (!current.isEmpty() && entry.path == current) {
                    current_item = item;
                }
                if (selected.contains(entry.path)) {
                    item->setSelected(true);
                }
            }
        }
        if (current_item != nullptr) {
            // NoUpdate makes the row current without changing the selection restored above.
            m_file_list->setCurrentItem(current_item, QItemSelectionModel::NoUpdate);
        }
        // Tags the rows with the generation they were built from, for the check at the next call.
        m_file_list->setProperty("entries_generation", QVariant::fromValue<qulonglong>(m_list_generation));
    }
    // The placeholder, when there is one, is the row after the entries.
    while (m_file_list->count() > static_cast<int>(m_all_vault_files.size())) {
        delete m_file_list->takeItem(m_file_list->count() - 1);
    }
    int shown = 0;
    for (int row = 0; row < static_cast<int>(m_all_vault_files.size()); ++row) {
        const FileListEntry& entry = m_all_vault_files[static_cast<std::size_t>(row)];
        // After a secure search only its hits are listed, until the owner clears the search.
        const bool match = matches_file_filter(to_std(entry.display), to_std(entry.path), query) &&
                           (!m_search_filter_active || m_search_hit_paths.contains(entry.path));
        QListWidgetItem* item = m_file_list->item(row);
        // A hidden row must not stay selected, or an action would act on a file the owner cannot
        // see.
        if (!match && item->isSelected()) {
            item->setSelected(false);
        }
        item->setHidden(!match);
        shown += match ? 1 : 0;
    }
    // Example: three entries and a query matching none hide all three and add "no_files_filter" as
    // a fourth row; at the next keystroke the rows are still current and that fourth row is
    // dropped first.
    if (shown == 0) {
        m_file_list->addItem(qtr(m_all_vault_files.empty() ? "no_files_vault" : "no_files_filter"));
    }
    m_file_list->setUpdatesEnabled(true);
    refresh_quick_actions_summary();
}

QString MainWindow::selected_vault_file() const
{
    const QListWidgetItem* item = m_file_list->currentItem();
    // The current row counts only while it is selected: after a click elsewhere cleared the
    // selection, the last row looked at must not be acted upon. A single row selected without
    // becoming current (by a screen reader, for one) is the one meant.
    if (item == nullptr || !item->isSelected()) {
        const QList<QListWidgetItem*> selected = m_file_list->selectedItems();
        item = selected.size() == 1 ? selected.front() : nullptr;
    }
    // Placeholders are not files; the error carries the translated prompt to select one.
    if (item == nullptr || is_placeholder_text(item->text())) {
        throw core::Error(tr_text("select_vault_file"));
    }
    const QString stored = item->data(Qt::UserRole).toString();
    // A row without a stored path is read as a name relative to the vault folder, the last of
    // active_container_folders.
    return stored.isEmpty() ? to_qstring((active_container_folders().back() / to_std(item->text())).string())
                            : stored;
}

QStringList MainWindow::selected_vault_files() const
{
    QStringList paths;
    // Every selected row as selectedItems returns them, placeholders skipped; an empty result
    // throws rather than returning nothing.
    for (const QListWidgetItem* item : m_file_list->selectedItems()) {
        if (is_placeholder_text(item->text())) {
            continue;
        }
        const QString stored = item->data(Qt::UserRole).toString();
        paths << (stored.isEmpty()
                      ? to_qstring((active_container_folders().back() / to_std(item->text())).string())
                      : stored);
    }
    if (paths.isEmpty()) {
        throw core::Error(tr_text("select_multiple_vault_files"));
    }
    return paths;
}

void MainWindow::refresh_quick_actions_summary(const QString& path)
{
    // The summary describes what the actions would act on: the selection, which after a
    // Ctrl-click need not hold the current row at all.
    std::vector<std::string> targets;
    // A given path replaces the selection; otherwise the selected rows are read in list order.
    if (!path.isEmpty()) {
        targets.push_back(to_std(path));
    } else if (m_file_list != nullptr) {
        for (int row = 0; row < m_file_list->count(); ++row) {
            const QListWidgetItem* item = m_file_list->item(row);
            const QString text = item->text();
            if (!item->isSelected() || is_placeholder_text(text)) {
                continue;
            }
            const QString stored = item->data(Qt::UserRole).toString();
            // Rows without a stored path are resolved against m_vault_root.
            targets.push_back(stored.isEmpty() ? (m_vault_root / to_std(text)).string() : to_std(stored));
        }
    }
    // An open file counts only when both its temporary copy and its target are known.
    const bool file_open = !m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty();
    // Asked of the disk, not of the last scan: a file removed outside a moment ago counts too.
    const std::size_t missing = static_cast<std::size_t>(std::count_if(
        targets.begin(), targets.end(), [](const std::string& target) { return is_gone(target); }));
    const SelectionSummary summary =
        summarize_selection(targets, file_open ? to_std(m_open_target_file) : std::string(), missing);
    if (m_remove_from_list_button != nullptr) {
        // The remove button shows only while a selected file is gone from disk, the case
        // remove_missing_from_list handles.
        m_remove_from_list_button->setVisible(missing > 0);
    }
    m_selected_name_label->setText(to_qstring(summary.name));
    m_extension_badge_label->setText(to_qstring(summary.extension));
    m_risk_status_label->setText(to_qstring(summary.risk));
    m_session_status_label->setText(to_qstring(summary.session));
}

QString MainWindow::cached_sha256(const QString& path)
{
    // A file that cannot be stat-ed is neither hashed nor cached.
    const QString token = file_token(path);
    if (token == "-") {
        return "-";
    }
    // Keyed by resolved path, so two spellings of one file share an entry; a hit needs the stored
    // token to equal the current one.
    const QString key = resolved_text(path);
    const auto cached = m_sha256_cache.find(key);
    if (cached != m_sha256_cache.end() && cached->second.first == token) {
        return cached->second.second;
    }
    const auto digest = platform::detail::sha256_file_hex(fs::path(to_std(path)));
    // A failed hash is not cached, so the next call tries again.
    if (!digest) {
        return "-";
    }
    m_sha256_cache[key] = {token, to_qstring(*digest)};
    return to_qstring(*digest);
}

void MainWindow::refresh_file_info()
{
    auto* box = findChild<QPlainTextEdit*>("file_info_text_edit");
    // The details follow the selection as the summary does: the current row only while it is
    // selected, else the one selected row; several rows selected have no single details.
    const QListWidgetItem* item = m_file_list->currentItem();
    if (item == nullptr || !item->isSelected()) {
        const QList<QListWidgetItem*> selected = m_file_list->selectedItems();
        item = selected.size() == 1 ? selected.front() : nullptr;
    }
    if (box == nullptr) {
        return;
    }
    // Nothing selected, several rows selected, or a placeholder: the empty text is shown, and the
    // summary and action states still follow the selection.
    if (item == nullptr || is_placeholder_text(item->text())) {
        box->setPlainText(qtr("file_info_empty"));
        refresh_quick_actions_summary();
        refresh_action_states();
        return;
    }
    const QString stored = item->data(Qt::UserRole).toString();
    const QString target =
        stored.isEmpty() ? to_qstring((active_container_folders().back() / to_std(item->text())).string())
                         : stored;
    refresh_quick_actions_summary();

    // The returned scope lives until the method returns, so it covers every read below, including
    // a cache hit.
    const UnlockScope scope = unlocked_directory(active_container_folders());
    const QString token = file_token(target);
    const QString key = resolved_text(target);
    const auto cached = m_file_info_cache.find(key);
    // A file rewritten or replaced since changes its token and gets new details.
    if (cached != m_file_info_cache.end() && cached->second.first == token) {
        box->setPlainText(cached->second.second);
        refresh_action_states();
        return;
    }

    const fs::path path(to_std(target));
    FileInfoFacts facts;
    facts.name = path.filename().string();
    facts.relative_path = to_std(item->text());
    // A store failure logs a warning and keeps what was read so far; the details are still shown
    // and cached.
    try {
        facts.tags = store::list_file_tags(to_std(target));
        std::sort(facts.tags.begin(), facts.tags.end());
        facts.collections = store::get_file_collections(to_std(target));
        for (const store::FileVersion& version :
             store::list_file_versions(to_std(target), FILE_INFO_VERSIONS)) {
            VersionFacts v;
            v.file_name = fs::path(version.version_path).filename().string();
            v.size_bytes = version.size_bytes;
            v.created_at = version.created_at;
            // Version hashes are not cached; each build of the details hashes up to
            // FILE_INFO_VERSIONS files.
            const auto digest = platform::detail::sha256_file_hex(version.version_path);
            v.sha256 = digest ? *digest : "-";
            facts.versions.push_back(std::move(v));
        }
    } catch (const std::exception& error) {
        platform::log_event("warn",
                            {{"message", std::string("File information incomplete: ") + error.what()}});
    }
    // "-" means the file could not be stat-ed: the disk facts are skipped and integrity reads
    // missing.
    if (token != "-") {
        std::error_code ec;
        facts.size_bytes = static_cast<std::int64_t>(fs::file_size(path, ec));
        facts.integrity = engine::inspect_encrypted_file_integrity(path);
        std::tie(facts.algorithm, facts.watermark, facts.created) = header_fields(path);
        // Current containers seal these two: they are known once the file was opened with its
        // password in this session, and never shown as if they were missing.
        const auto sealed = m_sealed_fields.find(key);
        // Walks both sealed fields through member pointers. An empty header field shows
        // SEALED_FIELD_TEXT when nothing is recorded for this resolved path, else the recorded
        // value, or "-" when that is empty.
        for (auto [field, known] : {std::pair{&facts.watermark, &SealedFields::watermark},
                                    std::pair{&facts.created, &SealedFields::created}}) {
            if (!field->empty()) {
                continue;
            }
            if (sealed == m_sealed_fields.end()) {
                *field = SEALED_FIELD_TEXT;
            } else {
                *field = (sealed->second.*known).isEmpty() ? "-" : to_std(sealed->second.*known);
            }
        }
        facts.sha256 = to_std(cached_sha256(target));
        const QDateTime modified = QFileInfo(target).lastModified();
        facts.updated = modified.isValid() ? to_std(modified.toString("yyyy-MM-ddTHH:mm:ss")) : "-";
    } else {
        facts.integrity = "missing";
    }
    refresh_action_states();
    try {
        // A log row belongs to the file when its target path ends with the row text or has the
        // same file name: row text docs/a.txt matches /v/docs/a.txt by its end and /other/a.txt by
        // its name.
        const std::string row_text = to_std(item->text());
        for (const store::Row& row : store::list_audit_logs(TIMELINE_SOURCE_ROWS)) {
            const std::string logged = row.text("target_path");
            const bool same_row =
                !logged.empty() && logged.size() >= row_text.size() &&
                logged.compare(logged.size() - row_text.size(), row_text.size(), row_text) == 0;
            const bool same_name = !logged.empty() && fs::path(logged).filename() == path.filename();
            if (same_row || same_name) {
                facts.timeline.push_back(
                    {row.text("created_at"), row.text("action"), row.text("status"), row.text("details")});
            }
        }
    } catch (const std::exception& error) {
        platform::log_event("warn", {{"message", std::string("Timeline unreadable: ") + error.what()}});
    }
    const QString text = to_qstring(compose_file_info(facts));
    box->setPlainText(text);
    // Cached under the resolved path with the token read at the start.
    m_file_info_cache[key] = {token, text};
}

void MainWindow::refresh_audit()
{
    QStringList lines;
    // Up to AUDIT_ROWS rows, each as "id | user | action | status | target", with the details in
    // place of an empty target.
    for (const store::Row& row : store::list_audit_logs(AUDIT_ROWS)) {
        const std::string target = row.text("target_path");
        lines << to_qstring(row.text("id") + " | " + row.text("username") + " | " + row.text("action") +
                            " | " + row.text("status") + " | " +
                            (target.empty() ? row.text("details") : target));
    }
    const QString text = lines.isEmpty() ? qtr("no_audit_records") : lines.join('\n');
    set_box_text(findChild<QPlainTextEdit*>("audit_text_edit"), m_audit_cache_text, text);
}

void MainWindow::refresh_dashboard(bool select_container)
{
    auto* box = findChild<QPlainTextEdit*>("dashboard_text_edit");
    // Without a session only the login prompt shows and the session card reads Locked; the other
    // cards keep their last values.
    if (!m_session) {
        set_box_text(box, m_dashboard_cache_text, qtr("dashboard_login_required"));
        m_stat_values["session"]->setText("Locked");
        return;
    }
    if (select_container) {
        refresh_active_container();
    }
    const bool required = requires_mounted_container();
    const bool mounted = is_vhd_mounted_for_external_open();
    // A required but unmounted container pauses the figures: counts read 0 or "-", and no
    // integrity report is collected.
    if (required && !mounted) {
        set_box_text(box, m_dashboard_cache_text, to_qstring(VHD_REQUIRED_DASHBOARD));
        m_stat_values["files"]->setText("0");
        m_stat_values["paused"]->setText("-");
        m_stat_values["corrupted"]->setText("-");
        m_stat_values["mail"]->setText("Ready");
        m_stat_values["secret"]->setText("waiting");
        m_stat_values["session"]->setText(to_qstring(m_session->username));
        return;
    }
    // The report is reused while this signature is unchanged and younger than
    // DASHBOARD_CACHE_SECONDS. Example: user u with 12 files, container-only off, container
    // required and no runtime risk gives "u|12|0|1|1|0".
    const QString signature = QStringList{to_qstring(m_session->username),
                                          QString::number(m_all_vault_files.size()),
                                          container_only_enabled() ? "1" : "0",
                                          required ? "1" : "0",
                                          "1",
                                          m_runtime_guard_state.has_runtime_risk ? "1" : "0"}
                                  .join('|');
    const double now = wall_seconds();
    if (!m_dashboard_cache_report || signature != m_dashboard_cache_signature ||
        now - m_dashboard_cache_at > DASHBOARD_CACHE_SECONDS) {
        // The folders stay unlocked only while the report over the vault folder is collected.
        const UnlockScope scope = unlocked_directory(active_container_folders());
        m_dashboard_cache_report =
            engine::collect_integrity_report(active_container_folders().back(), m_session->username);
        m_dashboard_cache_signature = signature;
        m_dashboard_cache_at = now;
    }
    const engine::IntegrityReport& report = *m_dashboard_cache_report;
    const auto [mail_ready, mail_text] = get_cached_mail_diagnostics(false, MAIL_DIAG_MAX_AGE);
    DashboardFigures figures;
    figures.paused_jobs = report.paused_jobs;
    figures.plain_files = report.plain_files;
    figures.legacy_files = report.legacy_files;
    figures.repack_needed_files = report.repack_needed_files;
    figures.corrupted_items = report.corrupted_items;
    figures.mail_ready = mail_ready;
    figures.secret_store = report.secret_store;
    figures.container_only = container_only_enabled();
    figures.auto_unmount = auto_unmount_enabled();
    set_box_text(box, m_dashboard_cache_text, join_lines(build_dashboard_lines(figures)));
    m_stat_values["files"]->setText(QString::number(m_all_vault_files.size()));
    m_stat_values["paused"]->setText(QString::number(report.paused_jobs));
    m_stat_values["corrupted"]->setText(QString::number(report.corrupted_items));
    m_stat_values["mail"]->setText(
        to_qstring(mail_card_text(mail_ready, to_std(mail_text), mail::SHARED_TEST_SENDER)));
    m_stat_values["secret"]->setText(to_qstring(report.secret_store));
    m_stat_values["session"]->setText(to_qstring(m_session->username));
}

void MainWindow::remove_missing_from_list()
{
    touch_activity();
    std::size_t removed = 0;
    // Only selected rows whose stored path is gone from disk leave the tracked list; rows that
    // exist, or are only unreachable, stay.
    for (const QListWidgetItem* item : m_file_list->selectedItems()) {
        const QString stored = item->data(Qt::UserRole).toString();
        if (stored.isEmpty() || !is_gone(to_std(stored))) {
            continue;
        }
        try {
            store::remove_tracked_file(to_std(stored));
            ++removed;
        } catch (const std::exception& error) {
            // A store failure stops at that row: earlier removals stand, and nothing is logged or
            // refreshed.
            show_notice_once("critical", qtr("remove_from_list"), QString::fromUtf8(error.what()));
            return;
        }
    }
    platform::log_event("missing_files_removed_from_list", {{"count", std::to_string(removed)}});
    // Synchronous, so the removed rows are gone before the summary and the notice.
    refresh_file_list();
    refresh_quick_actions_summary();
    show_notice_once("info",
                     qtr("remove_from_list"),
                     to_qstring(tr_format("removed_from_list", {{"count", removed}})),
                     "removed-from-list");
}

void MainWindow::clear_preview_of_unselected_file()
{
    if (m_previewed_target.isEmpty()) {
        return;
    }
    QString selected;
    try {
        selected = selected_vault_file();
    } catch (const std::exception&) {
        // Nothing or several selected: no preview belongs to that.
    }
    // The preview stays only when the single selected file is the previewed target, compared in
    // resolved form; otherwise the target is cleared and clear_preview_widgets runs.
    if (!selected.isEmpty() && resolved_text(selected) == resolved_text(m_previewed_target)) {
        return;
    }
    m_previewed_target.clear();
    clear_preview_widgets();
}

} // namespace desktop
