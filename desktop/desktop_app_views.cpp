#include "desktop/desktop_app.h"
#include "desktop/qt_text.h"
#include "desktop/ui_selection.h"

#include <QLabel>
#include <QListWidget>
#include <QTimer>

namespace desktop {

void VarudoDedezUzazod::refresh_all()
{
    m_refresh_timer->start();
}

void VarudoDedezUzazod::_perform_refresh_all()
{
    // Seam: the vault views refresh the file list (after selecting the active container), the
    // files card, the dashboard, the jobs view, the file information, the audit view and the
    // management summary here, in that order around the steps below.
    _apply_action_visibility();
    _apply_owner_badge();
}

void VarudoDedezUzazod::_apply_owner_badge()
{
    if (m_owner_email.trimmed().isEmpty()) {
        m_owner_badge_label->setText(qtr("not_configured"));
    } else {
        m_owner_badge_label->setText(
            to_qstring(tr_format("owner_badge", {{"email", to_std(m_owner_email)}})));
    }
}

void VarudoDedezUzazod::_refresh_quick_actions_summary(const QString& path)
{
    // The summary describes what the actions would act on: the selection, which after a
    // Ctrl-click need not hold the current row at all.
    std::vector<std::string> targets;
    if (!path.isEmpty()) {
        targets.push_back(to_std(path));
    } else if (m_file_list != nullptr) {
        for (int row = 0; row < m_file_list->count(); ++row) {
            const QListWidgetItem* item = m_file_list->item(row);
            const QString text = item->text();
            if (!item->isSelected() || text == qtr("no_files_vault") || text == qtr("no_files_filter")) {
                continue;
            }
            const QString stored = item->data(Qt::UserRole).toString();
            targets.push_back(stored.isEmpty() ? (m_vault_root / to_std(text)).string() : to_std(stored));
        }
    }
    const bool file_open = !m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty();
    const SelectionSummary summary =
        summarize_selection(targets, file_open ? to_std(m_open_target_file) : std::string());
    m_selected_name_label->setText(to_qstring(summary.name));
    m_extension_badge_label->setText(to_qstring(summary.extension));
    m_risk_status_label->setText(to_qstring(summary.risk));
    m_session_status_label->setText(to_qstring(summary.session));
}

} // namespace desktop
