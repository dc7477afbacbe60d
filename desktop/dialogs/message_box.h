#pragma once

#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace desktop {

/// The one way the window asks a modal question, shows a modal message, asks for input or runs a
/// modal dialog. Tests queue answers here so that flows run without a person: a queued answer is
/// taken instead of showing anything. Window thread only.
class MessageBox
{
public:
    using Button = QMessageBox::StandardButton;
    using Buttons = QMessageBox::StandardButtons;

    /// What was asked, kept for tests (every call is recorded, answered from the queue or not).
    struct Record
    {
        QString kind; ///< "information", "warning", "critical", "question", "text", "item", "dialog"
        QString title;
        QString text;
    };

    static Button
    information(QWidget* parent, const QString& title, const QString& text, Buttons buttons = Button::Ok);
    static Button
    warning(QWidget* parent, const QString& title, const QString& text, Buttons buttons = Button::Ok);
    static Button
    critical(QWidget* parent, const QString& title, const QString& text, Buttons buttons = Button::Ok);
    /// A Yes/No question unless other buttons are given; the default button is the last of them.
    static Button question(QWidget* parent,
                           const QString& title,
                           const QString& text,
                           Buttons buttons = Buttons(Button::Yes | Button::No));

    /// One line of text; nullopt when cancelled. `echo` hides passwords and codes.
    static std::optional<QString> get_text(QWidget* parent,
                                           const QString& title,
                                           const QString& label,
                                           QLineEdit::EchoMode echo = QLineEdit::Normal,
                                           const QString& initial = {});
    /// One entry of `items`; nullopt when cancelled.
    static std::optional<QString> get_item(QWidget* parent,
                                           const QString& title,
                                           const QString& label,
                                           const QStringList& items,
                                           int current = 0);
    /// Runs a modal dialog and returns its result code (QDialog::Accepted or Rejected).
    static int exec_dialog(QDialog& dialog);

    /// Queues the answer of the next message or question.
    static void set_next_answer(Button answer);
    /// Queues the answer of the next text or item input; nullopt means "cancelled".
    static void set_next_text(std::optional<QString> answer);
    /// Queues a handler that drives the next modal dialog instead of a person: it may fill the
    /// dialog's fields and press its buttons, and returns the dialog's result code.
    static void set_next_dialog_handler(std::function<int(QDialog&)> handler);
    /// When on, a call with no queued answer is answered with Cancel (or no text, or Rejected)
    /// instead of blocking on a window nobody will close. For headless tests.
    static void set_unattended(bool unattended);
    /// Drops queued answers and records, and leaves unattended mode.
    static void reset();
    /// Number of answers and handlers still queued.
    static int pending_answers();
    /// Every call since the last reset, oldest first.
    static const std::vector<Record>& records();
};

} // namespace desktop
