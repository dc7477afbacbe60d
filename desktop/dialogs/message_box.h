#pragma once

#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QWidget;

namespace desktop {

/// The one way the window asks a modal question, shows a modal message, asks for input, lets the
/// owner choose files or a menu entry, or runs a modal dialog. Tests queue answers here so that
/// flows run without a person: a queued answer is taken instead of showing anything. Every text
/// shown is plain text, never markup. Window thread only.
class MessageBox
{
public:
    using Button = QMessageBox::StandardButton;
    using Buttons = QMessageBox::StandardButtons;
    /// Computes a text answer at the moment the prompt appears (nullopt means "cancelled").
    using TextSource = std::function<std::optional<QString>()>;

    /// What was asked. Kept only while a test has turned recording on, so that recovery codes and
    /// verification codes shown in a box never stay in memory for the life of the process.
    struct Record
    {
        /// "information", "warning", "critical", "question", "text", "multiline", "secret", "item",
        /// "open_file", "open_files", "save_file", "directory", "menu", "dialog"
        QString kind;
        QString title;
        QString text;
        /// The picture shown beside the text, when there was one.
        QImage picture;
    };

    static Button
    information(QWidget* parent, const QString& title, const QString& text, Buttons buttons = Button::Ok);
    /// An information box with `picture` (a QR code, say) in place of the icon; `picture_name` is
    /// what a screen reader announces for it.
    static Button information_with_picture(QWidget* parent,
                                           const QString& title,
                                           const QString& text,
                                           const QImage& picture,
                                           const QString& picture_name);
    static Button
    warning(QWidget* parent, const QString& title, const QString& text, Buttons buttons = Button::Ok);
    static Button
    critical(QWidget* parent, const QString& title, const QString& text, Buttons buttons = Button::Ok);
    /// A Yes/No question unless other buttons are given; No (else Cancel) is the default button.
    static Button question(QWidget* parent,
                           const QString& title,
                           const QString& text,
                           Buttons buttons = Buttons(Button::Yes | Button::No));

    /// A question whose two buttons say what they do: `yes_label` answers Yes, `cancel_label`
    /// answers Cancel (the default, and the answer when the box is closed).
    static Button question_with_labels(QWidget* parent,
                                       const QString& title,
                                       const QString& text,
                                       const QString& yes_label,
                                       const QString& cancel_label);

    /// One line of text; nullopt when cancelled. `echo` hides passwords and codes.
    static std::optional<QString> get_text(QWidget* parent,
                                           const QString& title,
                                           const QString& label,
                                           QLineEdit::EchoMode echo = QLineEdit::Normal,
                                           const QString& initial = {});
    /// Several lines of text; nullopt when cancelled.
    static std::optional<QString> get_multiline_text(QWidget* parent,
                                                     const QString& title,
                                                     const QString& label,
                                                     const QString& initial = {});
    /// A secret (a stored password, a note's content) typed into a masked multi-line box with a
    /// Reveal switch; nullopt when cancelled. Recorded as "secret".
    static std::optional<QString>
    get_secret_text(QWidget* parent, const QString& title, const QString& label);
    /// One entry of `items`, or with `editable` any text typed into the choice; nullopt when
    /// cancelled.
    static std::optional<QString> get_item(QWidget* parent,
                                           const QString& title,
                                           const QString& label,
                                           const QStringList& items,
                                           int current = 0,
                                           bool editable = false);

    /// An existing file to open; nullopt when cancelled. `filter` as QFileDialog reads it.
    static std::optional<QString> get_open_file_name(QWidget* parent,
                                                     const QString& title,
                                                     const QString& dir = {},
                                                     const QString& filter = {});
    /// Existing files to open; nullopt when cancelled (never an empty list).
    static std::optional<QStringList> get_open_file_names(QWidget* parent,
                                                          const QString& title,
                                                          const QString& dir = {},
                                                          const QString& filter = {});
    /// A file name to save under; nullopt when cancelled.
    static std::optional<QString> get_save_file_name(QWidget* parent,
                                                     const QString& title,
                                                     const QString& dir = {},
                                                     const QString& filter = {});
    /// An existing folder; nullopt when cancelled.
    static std::optional<QString>
    get_existing_directory(QWidget* parent, const QString& title, const QString& dir = {});

    /// Shows `menu` as a popup at `global_position` and returns the entry chosen, or nullptr when
    /// it was dismissed.
    static QAction* exec_menu(QMenu& menu, const QPoint& global_position);

    /// Runs a modal dialog and returns its result code (QDialog::Accepted or Rejected).
    static int exec_dialog(QDialog& dialog);

    /// Queues the answer of the next message or question.
    static void set_next_answer(Button answer);
    /// Queues the answer of the next text, multi-line text or item input; nullopt means
    /// "cancelled".
    static void set_next_text(std::optional<QString> answer);
    /// Queues an answer computed only when the next text input appears: for a code that exists
    /// only once it was mailed.
    static void set_next_text_from(TextSource source);
    /// Queues the answer of the next file or folder chooser; nullopt means "cancelled". Single
    /// choosers take the first path.
    static void set_next_paths(std::optional<QStringList> paths);
    /// Queues the choice of the next popup menu by the chosen action's object name or, failing
    /// that, its text; an empty name dismisses the menu.
    static void set_next_menu_choice(const QString& action_name);
    /// Queues a handler that drives the next modal dialog instead of a person: it may fill the
    /// dialog's fields and press its buttons, and returns the dialog's result code.
    static void set_next_dialog_handler(std::function<int(QDialog&)> handler);
    /// When on, a call with no queued answer is answered with Cancel (or no text, or Rejected)
    /// instead of blocking on a window nobody will close. For headless tests.
    static void set_unattended(bool unattended);
    /// When on, every call is recorded until reset(). Off by default.
    static void set_recording(bool recording);
    /// Drops queued answers and records, and leaves unattended and recording modes.
    static void reset();
    /// Number of answers and handlers still queued.
    static int pending_answers();
    /// Every call since recording was turned on, oldest first.
    static const std::vector<Record>& records();
};

} // namespace desktop
