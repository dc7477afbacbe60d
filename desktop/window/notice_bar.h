#pragma once

#include <QFrame>
#include <QString>

#include <cstddef>
#include <deque>
#include <map>

class QLabel;
class QPushButton;

namespace desktop {

/// One notice as the notice bar showed it, kept for the owner to read again.
struct NoticeRecord
{
    /// Local time of day it was shown, "HH:mm:ss".
    QString time;
    /// "info" or "critical".
    QString level;
    QString title;
    QString text;
};

/// The bar below the window's scrolled page: the status line, or in its place the latest result
/// or error with its severity word, a Dismiss button and the history of recent notices. Window
/// thread only.
class NoticeBar : public QFrame
{
    Q_OBJECT

public:
    static constexpr std::size_t HISTORY_SIZE = 20;

    explicit NoticeBar(QWidget* parent);

    /// Shows `text` in the status line and writes the log event "status" with it.
    void set_status(const QString& text);
    /// Shows "Title: text" in the colours and with the word of `level` ("info" or "critical") in
    /// place of the status line, and keeps it in the history. It stays until dismissed or until
    /// the owner's next action; a newer notice replaces it.
    void show_notice(const QString& level, const QString& title, const QString& text);
    /// As show_notice, unless the same key was shown less than `cooldown_seconds` ago (a clock set
    /// back never silences a message). The key defaults to level, title and text joined by colons;
    /// any level other than "info" shows as "critical".
    void show_notice_once(const QString& level,
                          const QString& title,
                          const QString& text,
                          const QString& dedupe_key,
                          double cooldown_seconds);
    /// Clears and hides the notice; the status line shows again.
    void hide_notice();
    /// The owner starts an action: the notice gives way, and a message the owner brings about
    /// again is shown again however soon.
    void begin_owner_action();
    /// Lists the recent notices in a menu; the one chosen is shown again (not recorded again).
    void show_history();
    /// The recent notices, newest first; at most HISTORY_SIZE.
    const std::deque<NoticeRecord>& history() const { return m_history; }
    /// Sets the captions in the current language.
    void retranslate();
    /// The bar's buttons, for the window's tab order: history first, then Dismiss.
    QPushButton* history_button() const { return m_history_button; }
    QPushButton* dismiss_button() const { return m_dismiss_button; }

signals:
    /// The owner looked at the history: counts as activity for the inactivity lock.
    void history_opened();

private:
    QLabel* m_status_label = nullptr;
    QLabel* m_level_label = nullptr;
    QLabel* m_notice_label = nullptr;
    QPushButton* m_history_button = nullptr;
    QPushButton* m_dismiss_button = nullptr;
    std::deque<NoticeRecord> m_history;
    /// When each de-duplication key was last shown (wall seconds).
    std::map<QString, double> m_last_shown;
};

} // namespace desktop
