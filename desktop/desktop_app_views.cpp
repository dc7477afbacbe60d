/*
 * Fills and labels the main window's file views. `refresh_all` only starts `m_refresh_timer`, and
 * `_perform_refresh_all` fills the list from the vault folder, then applies action visibility and
 * the owner badge. Each list item shows the vault-relative path and keeps the full path under
 * `Qt::UserRole`. The quick-actions summary reads that stored path to name the selected file and
 * to mark whether it is the one in the open session.
 */
#include "desktop/desktop_app.h"
#include "desktop/qt_text.h"
#include "engine/file_protection.h"

#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QTimer>

#include <algorithm>

namespace desktop {

namespace fs = std::filesystem;

void VarudoDedezUzazod::refresh_all()
{
    // `QTimer::start` restarts a running timer, so calls close together push the refresh back
    // instead of adding more.
    m_refresh_timer->start();
}

void VarudoDedezUzazod::_perform_refresh_all()
{
    // Seam: the vault views refresh the file list (after selecting the active container), the
    // files card, the dashboard, the jobs view, the file information, the audit view and the
    // management summary here, in that order around the steps below.
    _fill_file_list_from_vault();
    _apply_action_visibility();
    _apply_owner_badge();
}

void VarudoDedezUzazod::_fill_file_list_from_vault()
{
    // Until the full views arrive: the files under the vault folder, so that they can be opened.
    // The current row is kept by its path.
    const QListWidgetItem* current = m_file_list->currentItem();
    // The selection is remembered by its stored full path, since the list is rebuilt below.
    const QString selected = current != nullptr ? current->data(Qt::UserRole).toString() : QString();
    std::vector<fs::path> files;
    {
        const UnlockScope scope = unlocked_directory(_active_container_folders());
        std::error_code ec;
        // A directory error ends the walk; files found so far are still listed.
        for (fs::recursive_directory_iterator it(m_vault_root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // Lock markers are skipped, so only vault files appear.
            if (it->is_regular_file(type_ec) && !engine::is_lock_marker(it->path())) {
                files.push_back(it->path());
            }
        }
    }
    // Sorted by full path, so the list order does not depend on the directory walk.
    std::sort(files.begin(), files.end());
    m_file_list->clear();
    for (const fs::path& file : files) {
        // Shows the path below the vault root, e.g. root "/v" and file "/v/a/b.txt" give
        // "a/b.txt".
        auto* item = new QListWidgetItem(to_qstring(file.lexically_relative(m_vault_root).string()));
        item->setData(Qt::UserRole, to_qstring(file.string()));
        m_file_list->addItem(item);
        // The remembered row is selected again if its file is still there.
        if (item->data(Qt::UserRole).toString() == selected) {
            m_file_list->setCurrentItem(item);
        }
    }
    if (files.empty()) {
        // The placeholder row has no stored path; the summary recognises it by its text.
        m_file_list->addItem(qtr("no_files_vault"));
    }
}

void VarudoDedezUzazod::_apply_owner_badge()
{
    // An email made only of spaces counts as not configured.
    if (m_owner_email.trimmed().isEmpty()) {
        m_owner_badge_label->setText(qtr("not_configured"));
    } else {
        m_owner_badge_label->setText(
            to_qstring(tr_format("owner_badge", {{"email", to_std(m_owner_email)}})));
    }
}

void VarudoDedezUzazod::_refresh_quick_actions_summary(const QString& path)
{
    QString target = path;
    // A caller's path wins; otherwise the current row is used, except a placeholder.
    if (target.isEmpty() && m_file_list != nullptr) {
        if (const QListWidgetItem* item = m_file_list->currentItem()) {
            const QString text = item->text();
            if (text != qtr("no_files_vault") && text != qtr("no_files_filter")) {
                const QString stored = item->data(Qt::UserRole).toString();
                // A row without a stored path is read as relative to the vault root.
                target = stored.isEmpty() ? QString::fromStdString((m_vault_root / to_std(text)).string())
                                          : stored;
            }
        }
    }
    const QString extension_caption = qtr("extension_badge_label") + ": ";
    const QString risk_caption = qtr("risk_status_label") + ": ";
    const QString session_caption = qtr("open_session_label") + ": ";
    if (target.isEmpty()) {
        m_selected_name_label->setText(qtr("no_file_selected_short"));
        m_extension_badge_label->setText(extension_caption + "-");
        m_risk_status_label->setText(risk_caption + qtr("risk_ready"));
        m_session_status_label->setText(session_caption + qtr("session_none"));
        return;
    }
    const QFileInfo info(target);
    const QString suffix = info.suffix();
    // Only a file that has both an open copy and a target matching this path shows the
    // open-session labels.
    const bool is_open_file =
        !m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty() && m_open_target_file == target;
    m_selected_name_label->setText(info.fileName());
    // The suffix is lowercased, e.g. "Report.PDF" gives ".pdf"; a file without one shows ".file".
    m_extension_badge_label->setText(extension_caption +
                                     (suffix.isEmpty() ? ".file" : "." + suffix.toLower()));
    m_risk_status_label->setText(risk_caption + qtr(is_open_file ? "risk_open_session" : "risk_locked"));
    m_session_status_label->setText(session_caption + qtr(is_open_file ? "session_preview" : "session_none"));
}

} // namespace desktop
