/*
 * MainWindow's notice methods hand each message to the notice bar once it exists. Before that,
 * during first-run setup, they fall back to a message box and the log. Every method checks
 * m_notice_bar for null first, so each is safe to call before the window is built.
 */
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "platform/structured_log.h"

#include <QApplication>

namespace desktop {

void MainWindow::set_status(const QString& text)
{
    if (m_notice_bar != nullptr) {
        m_notice_bar->set_status(text);
    } else {
        platform::log_event("status", {{"message", to_std(text)}});
    }
}

void MainWindow::show_notice(const QString& level, const QString& title, const QString& text)
{
    if (m_notice_bar == nullptr) {
        // Before the window is built (first-run setup) there is no notice bar: a box says it.
        QWidget* over = QApplication::activeModalWidget();
        // Any level other than "critical" gets an information box; there is no history or Dismiss
        // here.
        if (level == "critical") {
            MessageBox::critical(over, title, text);
        } else {
            MessageBox::information(over, title, text);
        }
        platform::log_event("status", {{"message", to_std(title + ": " + text)}});
        return;
    }
    m_notice_bar->show_notice(level, title, text);
}

void MainWindow::show_notice_once(const QString& level,
                                  const QString& title,
                                  const QString& text,
                                  const QString& dedupe_key,
                                  double cooldown_seconds,
                                  QWidget* /*parent*/)
{
    // With no bar there is no cooldown map, so every call shows a box; the level is narrowed to
    // "info" or "critical" as the bar does.
    if (m_notice_bar == nullptr) {
        show_notice(level == "info" ? QString("info") : QString("critical"), title, text);
        return;
    }
    m_notice_bar->show_notice_once(level, title, text, dedupe_key, cooldown_seconds);
}

void MainWindow::begin_owner_action()
{
    // Before the bar exists there is no notice to hide and no cooldown to reset.
    if (m_notice_bar != nullptr) {
        m_notice_bar->begin_owner_action();
    }
}

} // namespace desktop
