#include "desktop/window/main_window.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "platform/structured_log.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QStyle>
#include <QTime>

#include <deque>
#include <initializer_list>

namespace desktop {

namespace {

void repolish(QWidget* widget)
{
    // Property selectors in the style sheet are only re-evaluated on a fresh polish.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace

void MainWindow::set_status(const QString& text)
{
    if (m_status_label != nullptr) {
        m_status_label->setText(text);
    }
    platform::log_event("status", {{"message", to_std(text)}});
}

void MainWindow::show_notice(const QString& level, const QString& title, const QString& text)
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
    const QString combined = title + ": " + text;
    for (QLabel* label : {m_notice_label, m_notice_level_label}) {
        label->setProperty("level", level);
        repolish(label);
    }
    m_notice_level_label->setText(qtr(level == "critical" ? "notice_level_error" : "notice_level_info"));
    m_notice_label->setText(combined);
    m_notice_label->setAccessibleDescription(m_notice_level_label->text());
    // The status line carries the same text; shown beside the notice it would say it twice.
    set_status(combined);
    m_status_label->hide();
    m_notice_level_label->show();
    m_notice_label->show();
    m_dismiss_notice_button->show();

    m_notice_history.push_front({QTime::currentTime().toString("HH:mm:ss"), level, title, text});
    while (m_notice_history.size() > NOTICE_HISTORY_SIZE) {
        m_notice_history.pop_back();
    }
    m_notice_history_button->setEnabled(true);
}

void MainWindow::show_notice_once(const QString& level,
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
    show_notice(level == "info" ? QString("info") : QString("critical"), title, text);
}

void MainWindow::hide_notice()
{
    m_notice_label->clear();
    m_notice_label->hide();
    m_notice_level_label->hide();
    m_dismiss_notice_button->hide();
    m_status_label->show();
}

void MainWindow::begin_owner_action()
{
    if (m_notice_label != nullptr) {
        hide_notice();
    }
    // The cooldown keeps a burst of one message from flooding the bar; a message the owner
    // brought about again by acting again is news, and an empty bar would say nothing happened.
    m_dialog_guard.clear();
}

void MainWindow::show_notice_history()
{
    touch_activity();
    QMenu menu(this);
    menu.setObjectName("notice_history_menu");
    menu.setTitle(qtr("recent_notices"));
    for (std::size_t i = 0; i < m_notice_history.size(); ++i) {
        const NoticeRecord& record = m_notice_history[i];
        // "&" in a caption would mark a shortcut letter and vanish.
        QString caption = record.time + "  " + record.title + ": " + record.text;
        QAction* entry = menu.addAction(caption.replace('&', "&&"));
        entry->setObjectName("notice_" + QString::number(i));
        entry->setData(static_cast<qulonglong>(i));
    }
    const QAction* chosen = MessageBox::exec_menu(
        menu, m_notice_history_button->mapToGlobal(QPoint(0, m_notice_history_button->height())));
    if (chosen == nullptr) {
        return;
    }
    // Shown again, not recorded again: the history keeps what happened, once.
    const std::deque<NoticeRecord> kept = m_notice_history;
    const NoticeRecord& record = kept.at(static_cast<std::size_t>(chosen->data().toULongLong()));
    show_notice(record.level, record.title, record.text);
    m_notice_history = kept;
}

} // namespace desktop
