#include "desktop/desktop_app.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/qt_text.h"
#include "platform/structured_log.h"

#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QTimer>

namespace desktop {

namespace {

constexpr int CRITICAL_NOTICE_MS = 7000;
constexpr int INFO_NOTICE_MS = 4500;

} // namespace

void VarudoDedezUzazod::set_status(const QString& text)
{
    if (m_status_label != nullptr) {
        m_status_label->setText(text);
    }
    platform::log_event("status", {{"message", to_std(text)}});
}

void VarudoDedezUzazod::_show_notice(const QString& level, const QString& title, const QString& text)
{
    if (m_notice_label == nullptr) {
        // Before the window is built (first-run setup) there is no notice bar: a box says it.
        QWidget* over = QApplication::activeModalWidget();
        if (level == "critical") {
            MessageBox::critical(over, title, text);
        } else {
            MessageBox::information(over, title, text);
        }
        platform::log_event("status", {{"message", to_std(title + ": " + text)}});
        return;
    }
    m_notice_label->setProperty("level", level);
    // Property selectors in the style sheet are only re-evaluated on a fresh polish.
    m_notice_label->style()->unpolish(m_notice_label);
    m_notice_label->style()->polish(m_notice_label);
    const QString combined = title + ": " + text;
    m_notice_label->setText(combined);
    m_notice_label->show();
    m_notice_timer->start(level == "critical" ? CRITICAL_NOTICE_MS : INFO_NOTICE_MS);
    set_status(combined);
}

void VarudoDedezUzazod::_show_dialog(const QString& level,
                                     const QString& title,
                                     const QString& text,
                                     const QString& dedupe_key,
                                     double cooldown_seconds,
                                     QWidget* /*parent*/)
{
    const QString key = dedupe_key.isEmpty() ? level + ":" + title + ":" + text : dedupe_key;
    const double now = wall_seconds();
    const auto last = m_dialog_guard.find(key);
    // A clock set back must not silence a message until it catches up again.
    if (last != m_dialog_guard.end() && now >= last->second && now - last->second < cooldown_seconds) {
        return;
    }
    m_dialog_guard[key] = now;
    _show_notice(level == "info" ? QString("info") : QString("critical"), title, text);
}

void VarudoDedezUzazod::_hide_notice()
{
    m_notice_label->clear();
    m_notice_label->hide();
}

} // namespace desktop
