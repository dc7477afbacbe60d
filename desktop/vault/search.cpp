/*
 * Searches the vault's listed files for a typed query on a worker thread, then shows the hits as a
 * filter on the file list. run_secure_search gathers everything the worker needs into a shared
 * SearchRequest and passes run_secure_search_sync to the window's runner. Back on the GUI thread,
 * it handles the outcome: it records a wrong-password failure, reports a cancel, or applies the
 * hit paths as a filter and lists the results. The worker matches names and tags first. When a
 * password is given and strict zero-knowledge mode is off, it decrypts eligible files into a
 * temporary folder to look for the text, deleting each copy afterwards. Progress reaches the
 * window through queued calls, and m_search_cancel holds the shared cancel flag until
 * end_search_progress resets it.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_vault.h"
#include "desktop/text/qt_text.h"
#include "desktop/vault/vault_search.h"
#include "desktop/window/main_window.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "engine/messages.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// These limit the store's tag hits per search and the lines in the results notice; the status line
// still reports the full count.
constexpr int TAG_HIT_LIMIT = 50;
constexpr int RESULTS_SHOWN = 50;
// Bytes per MiB, so a 32 MB limit becomes 33,554,432 bytes.
constexpr std::uint64_t MIB = 1024 * 1024;

// Seconds left of the lock a counter row holds; 0 without a row, an end time or a readable one.
qint64 lock_remaining(const std::optional<store::Row>& row)
{
    if (!row) {
        return 0;
    }
    const QString until = to_qstring(row->text("lock_until")).trimmed();
    if (until.isEmpty()) {
        return 0;
    }
    const QDateTime end = QDateTime::fromString(until, Qt::ISODateWithMs);
    if (!end.isValid()) {
        return 0;
    }
    // A lock whose end time is 90 seconds ahead gives 90; an end time already past clamps to 0.
    return std::max<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(end));
}

bool is_wrong_password(const std::exception& error)
{
    if (dynamic_cast<const core::AuthenticationError*>(&error) != nullptr) {
        return true;
    }
    // Falls back to the message text, lowercased first, so any casing of the phrase counts.
    return core::to_lower_ascii(error.what()).find("invalid file password") != std::string::npos;
}

// Whether the decrypted copy holds the query; the plain bytes are wiped before returning.
bool copy_contains(const fs::path& copy, const std::string& query)
{
    QFile file(to_qstring(copy.string()));
    // A copy that cannot be opened counts as no match.
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray bytes = file.readAll();
    QString text = QString::fromLocal8Bit(bytes);
    // The caller passes an already lowercased query, and lowercasing the text here makes the match
    // case-insensitive.
    const bool found = text.toLower().contains(to_qstring(query));
    bytes.fill('\0');
    text.fill(QChar(' '));
    return found;
}

// Whether two path texts name the same file, however each was spelled.
bool same_file(const std::string& a, const std::string& b)
{
    if (a == b) {
        return true;
    }
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of throwing.
    const bool same = fs::equivalent(fs::path(a), fs::path(b), ec);
    return !ec && same;
}

} // namespace

SearchOutcome MainWindow::run_secure_search_sync(const SearchRequest& request)
{
    SearchOutcome outcome;
    const std::string_view password(reinterpret_cast<const char*>(request.password.data()),
                                    request.password.size());
    // Content search needs a password and strict mode off. Otherwise only names and tags are
    // matched, and the temporary folder is neither prepared nor cleaned up.
    const bool content_allowed = !password.empty() && !request.strict_mode;
    bool content_stopped = false;
    if (content_allowed) {
        engine::harden_temp_directory(request.temp_dir);
    }
    // A result is the kind prefix plus the display name, for example "name:" and "report.txt" give
    // "name:report.txt". A path already hit is skipped, so each file is listed once, under its
    // first kind.
    const auto found = [&outcome](const std::string& kind, const SearchEntry& entry) {
        if (std::find(outcome.hit_paths.begin(), outcome.hit_paths.end(), entry.path) !=
            outcome.hit_paths.end()) {
            return;
        }
        outcome.results.push_back(kind + entry.display);
        outcome.hit_paths.push_back(entry.path);
    };
    const int total = static_cast<int>(request.entries.size());
    int done = 0;
    for (const SearchEntry& entry : request.entries) {
        // Cancellation is checked only between files, so a decryption already under way runs to
        // its end first.
        if (request.cancelled && request.cancelled->load()) {
            outcome.cancelled = true;
            break;
        }
        if (request.progress) {
            // Reported before the file is handled, so done counts finished files: the first call
            // reports 0 of total.
            request.progress(done, total);
        }
        ++done;
        std::vector<std::string> tags;
        try {
            tags = store::list_file_tags(entry.path);
        } catch (const std::exception&) {
            // An unreadable tag set only means no tag hit for this file.
        }
        const SearchHit hit = match_search_entry(entry.display, entry.path, tags, request.query);
        // A name hit wins over a tag hit, and either one skips decryption.
        if (hit == SearchHit::name) {
            found("name:", entry);
            continue;
        }
        if (hit == SearchHit::tag) {
            found("tag:", entry);
            continue;
        }
        const fs::path path(entry.path);
        // After a wrong password, later files still get name and tag matching; only content checks
        // stop.
        if (!content_allowed || content_stopped || !is_content_searchable(path)) {
            continue;
        }
        // A file under an active lock, whether recorded for all devices or for this one, is not
        // decrypted.
        if (lock_remaining(store::get_file_access_attempt(path)) > 0 ||
            lock_remaining(store::get_device_file_access_attempt(path, request.device_fingerprint)) > 0) {
            continue;
        }
        // The copy is named by the file name alone; each copy is deleted before the next file is
        // tried.
        const fs::path copy = request.temp_dir / path.filename();
        try {
            // The scope object lives until the end of the try block, covering both decryption and
            // reading.
            const UnlockScope scope(request.unlock_folders);
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            // The whole copy is read into memory, so the in-memory open limit holds here too.
            if (ec || size > request.content_limit_bytes) {
                continue;
            }
            // The return value is not used; the match is read from the decrypted copy.
            static_cast<void>(engine::decrypt_stream_to_path(path, password, copy, request.account_key));
            if (copy_contains(copy, request.query)) {
                found("content:", entry);
            }
        } catch (const std::exception& error) {
            // Any other error, such as a damaged file, just means no content hit, and the loop
            // goes on.
            if (is_wrong_password(error)) {
                // One wrong password is enough: trying it on every other file would count and
                // mail a failure for each of them.
                outcome.wrong_password_path = entry.path;
                content_stopped = true;
            }
        }
        // Runs after a match, a miss or a caught error, so a partly written copy is removed as
        // well.
        engine::best_effort_secure_delete(copy);
    }
    // Tagged files the list does not show (tracked elsewhere, say) are found by their tags too;
    // a file already found is not listed twice.
    for (const store::TagMatch& match : outcome.cancelled
                                            ? std::vector<store::TagMatch>{}
                                            : store::search_tags(request.query, TAG_HIT_LIMIT)) {
        // Listed entries are matched through same_file, so a store path spelled differently still
        // maps to its list entry.
        const auto listed =
            std::find_if(request.entries.begin(), request.entries.end(), [&match](const SearchEntry& entry) {
                return same_file(entry.path, match.target_path);
            });
        if (listed != request.entries.end()) {
            found("tag:", *listed);
            continue;
        }
        const std::string item = "tag:" + fs::path(match.target_path).filename().string();
        // Checked against both the result text and the path: two unlisted files both named a.txt
        // give one "tag:a.txt" line, holding the first file's path.
        if (std::find(outcome.results.begin(), outcome.results.end(), item) == outcome.results.end() &&
            std::find(outcome.hit_paths.begin(), outcome.hit_paths.end(), match.target_path) ==
                outcome.hit_paths.end()) {
            outcome.results.push_back(item);
            outcome.hit_paths.push_back(match.target_path);
        }
    }
    // After a full run, done equals total; after a cancel, it counts the files handled before the
    // flag was seen.
    if (request.progress) {
        request.progress(done, total);
    }
    if (content_allowed) {
        std::error_code ec;
        // Leftover copies are wiped before the folder is removed; errors are ignored.
        for (const auto& leftover : fs::directory_iterator(request.temp_dir, ec)) {
            engine::best_effort_secure_delete(leftover.path());
        }
        fs::remove_all(request.temp_dir, ec);
    }
    return outcome;
}

void MainWindow::run_secure_search()
{
    touch_activity();
    try {
        require_session();
        const auto answer = MessageBox::get_text(this, qtr("secure_search"), qtr("search_text_prompt"));
        // A dismissed prompt or a blank answer ends here without starting a search.
        if (!answer || answer->trimmed().isEmpty()) {
            return;
        }
        auto request = std::make_shared<SearchRequest>();
        // Trimmed and lowercased once here; copy_contains relies on this to compare against
        // lowercased text.
        request->query = to_std(answer->trimmed().toLower());
        request->password = vault_password_field();
        request->strict_mode = store::get_enterprise_controls().strict_zero_knowledge_mode;
        // The file list is copied on the GUI thread, so the worker never reads m_all_vault_files.
        for (const FileListEntry& entry : m_all_vault_files) {
            request->entries.push_back({to_std(entry.display), to_std(entry.path)});
        }
        request->temp_dir = engine::get_secure_temp_root() / "open_sessions" / "temp_search";
        // ram_open_mb times MIB; for example, 32 gives a limit of 33,554,432 bytes.
        request->content_limit_bytes =
            static_cast<std::uint64_t>(store::get_performance_controls().ram_open_mb) * MIB;
        request->account_key = m_session->account_key.to_bytes();
        request->unlock_folders = active_container_folders();
        request->device_fingerprint = to_std(this_device_fingerprint());
        const QString query = to_qstring(request->query);
        // The same flag is held by the request and, once the job starts, by m_search_cancel.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        request->cancelled = cancel;
        // Each file's turn is shown as it comes; the worker never touches a widget itself.
        request->progress = [this](int done, int total) {
            QMetaObject::invokeMethod(
                this, [this, done, total] { show_search_progress(done, total); }, Qt::QueuedConnection);
        };
        // The worker lambda holds the request through a shared pointer, so the request outlives
        // this function. Each of the three callbacks ends the progress display.
        const bool started = m_runner->run(
            qtr("secure_search"),
            [request] { return run_secure_search_sync(*request); },
            [this, query](const SearchOutcome& outcome) {
                end_search_progress();
                const QString wrong = to_qstring(outcome.wrong_password_path);
                // A wrong password is handled before anything else. The failure is recorded for
                // the file and for this device and audited with the global attempt count. Name and
                // tag hits from this run are discarded, and no filter is applied.
                if (!wrong.isEmpty()) {
                    const std::string username = m_session ? m_session->username : to_std(m_primary_username);
                    const auto global = store::record_file_access_failure(to_std(wrong));
                    store::record_device_file_access_failure(to_std(wrong),
                                                             to_std(this_device_fingerprint()));
                    store::log_audit(username,
                                     "file_open_attempt",
                                     to_std(wrong),
                                     "failed",
                                     "secure_search wrong_password | attempts=" +
                                         std::to_string(global.failed_attempts));
                    // The content check stopped at the first file: "no matches" would be untrue.
                    const QString message = to_qstring(engine::INVALID_FILE_PASSWORD_MESSAGE);
                    show_notice_once("critical", qtr("secure_search"), message, "search:" + message);
                    set_status(to_qstring(tr_format("search_failed", {{"message", to_std(message)}})));
                    return;
                }
                // A cancelled search leaves the previous filter and hit paths untouched.
                if (outcome.cancelled) {
                    show_notice_once(
                        "info", qtr("secure_search"), qtr("search_cancelled"), "search-cancelled:" + query);
                    return;
                }
                // The hit paths are replaced before apply_file_filter reads them.
                m_search_hit_paths.clear();
                for (const std::string& path : outcome.hit_paths) {
                    m_search_hit_paths << to_qstring(path);
                }
                m_search_filter_active = true;
                m_search_label->setText(
                    to_qstring(tr_format("search_filter_active",
                                         {{"count", static_cast<long long>(m_search_hit_paths.size())},
                                          {"query", to_std(query)}})));
                m_search_label->setVisible(true);
                m_clear_search_button->setVisible(true);
                m_search_bar->setVisible(true);
                apply_file_filter();
                QStringList results;
                for (const std::string& item : outcome.results) {
                    results << to_qstring(item);
                }
                finish_secure_search(query, results);
            },
            [this](const QString& message) {
                end_search_progress();
                show_notice_once("critical", qtr("secure_search"), message, "search:" + message);
                set_status(to_qstring(tr_format("search_failed", {{"message", to_std(message)}})));
            },
            [this] { end_search_progress(); });
        // Only when the runner accepted the job. Otherwise the cancel flag is never stored, and
        // show_search_progress ignores any report.
        if (started) {
            m_search_cancel = cancel;
            // Shows 0 of the listed count at once, before the worker's first report arrives.
            show_search_progress(0, static_cast<int>(m_all_vault_files.size()));
            refresh_action_states();
        }
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("secure_search"), message, "search:" + message);
    }
}

void MainWindow::finish_secure_search(const QString& query, const QStringList& results)
{
    // With 73 results, the notice lists the first 50 while the status reports 73. The notice key
    // includes the query and the full count.
    const QString text = results.isEmpty() ? qtr("no_matches") : results.mid(0, RESULTS_SHOWN).join('\n');
    show_notice_once("info",
                     qtr("secure_search"),
                     text,
                     "search-results:" + query + ":" + QString::number(results.size()));
    set_status(
        to_qstring(tr_format("search_completed", {{"count", static_cast<long long>(results.size())}})));
}

void MainWindow::show_search_progress(int done, int total)
{
    // m_search_cancel is empty once end_search_progress has run.
    if (!m_search_cancel) {
        // A late report of a search that already ended.
        return;
    }
    m_search_bar->setVisible(true);
    m_search_label->setVisible(true);
    m_search_label->setText(to_qstring(
        tr_format("search_running",
                  {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}})));
    // A total of zero is raised to one, because a 0..0 range turns QProgressBar into a busy
    // indicator; an empty list shows 0 of 1.
    m_search_progress->setRange(0, std::max(total, 1));
    m_search_progress->setValue(std::min(done, std::max(total, 1)));
    m_search_progress->setVisible(true);
    m_cancel_search_button->setVisible(true);
    // Stays disabled once a cancel is requested, even as later reports arrive.
    m_cancel_search_button->setEnabled(!m_search_cancel->load());
    m_clear_search_button->setVisible(false);
}

void MainWindow::end_search_progress()
{
    // Reset first, so progress reports still queued return early instead of showing the bar again.
    m_search_cancel.reset();
    m_search_progress->setVisible(false);
    m_cancel_search_button->setVisible(false);
    // The search bar and label stay visible only when a filter was applied.
    m_clear_search_button->setVisible(m_search_filter_active);
    m_search_label->setVisible(m_search_filter_active);
    m_search_bar->setVisible(m_search_filter_active);
}

void MainWindow::cancel_secure_search()
{
    if (m_search_cancel) {
        // The worker sees this before its next file and stops there, keeping the hits found so
        // far.
        m_search_cancel->store(true);
        m_cancel_search_button->setEnabled(false);
        set_status(qtr("search_cancelled"));
    }
}

void MainWindow::clear_search_filter()
{
    m_search_filter_active = false;
    m_search_hit_paths.clear();
    // While a search runs, the bar carries its progress, so it stays visible.
    if (!m_search_cancel) {
        m_search_bar->setVisible(false);
    }
    m_clear_search_button->setVisible(false);
    apply_file_filter();
    m_filter_edit->setFocus();
}

} // namespace desktop
