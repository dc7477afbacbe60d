/*
 * Implements MessageBox's static calls over one process-wide AnswerQueue. Each prompt first
 * records what was asked, when recording is on. It then takes the front queued answer of its own
 * kind; failing that, in unattended mode it returns a cancel-like result without showing anything;
 * only otherwise does it open a real Qt dialog. Message boxes share one queue; text, multi-line,
 * secret and item inputs share another; file and folder choosers, popup menus and modal dialogs
 * each have their own. Answers must be queued before the prompt they answer and are taken strictly
 * in order.
 */
#include "desktop/dialogs/message_box.h"

#include "desktop/dialogs/dialog_fit.h"
#include "desktop/notes/masked_text_edit.h"
#include "desktop/text/qt_text.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace desktop {

namespace {

// (answered, text): a pair rather than an optional keeps the copies plain for the optimiser.
using TextAnswer = std::pair<bool, QString>;

// One deque per answer kind, each consumed from the front. Texts are callables so a fixed answer
// and one computed at prompt time share one queue and keep their order. Paths keep a flag beside
// the joined list so a cancelled chooser differs from a chosen one.
struct AnswerQueue
{
    std::deque<MessageBox::Button> buttons;
    std::deque<std::function<TextAnswer()>> texts;
    std::deque<TextAnswer> paths;
    std::deque<QString> menu_choices;
    std::deque<std::function<int(QDialog&)>> dialogs;
    // Filled only while recording is on; reset() empties it together with the queues.
    std::vector<MessageBox::Record> records;
    bool unattended = false;
    bool recording = false;
};

AnswerQueue& queue()
{
    // Built on first use and kept for the whole process; reset() replaces its contents rather than
    // the object, so references to its members stay valid.
    static AnswerQueue state;
    return state;
}

void record(const QString& kind, const QString& title, const QString& text)
{
    auto& q = queue();
    // Nothing is stored when recording is off. show_box relies on this push being the last record
    // when it attaches a picture.
    if (q.recording) {
        q.records.push_back({kind, title, text, QImage()});
    }
}

// The caller must have checked that texts is not empty. The source is popped before it runs, so a
// source that queues further answers finds the queue already consistent.
std::optional<QString> take_text(AnswerQueue& q)
{
    const auto source = std::move(q.texts.front());
    q.texts.pop_front();
    const TextAnswer answer = source();
    if (!answer.first) {
        return std::nullopt;
    }
    return answer.second;
}

// Paths travel joined by a character no file name holds.
constexpr QChar PATH_SEPARATOR = QChar(0);

// Example: set_next_paths({"/a", "/b"}) queued (true, "/a" + separator + "/b"), which splits back
// into two paths. With SkipEmptyParts, a queued empty list comes back as an empty list rather than
// nullopt, and the callers then answer nullopt.
std::optional<QStringList> take_paths(AnswerQueue& q)
{
    const TextAnswer answer = q.paths.front();
    q.paths.pop_front();
    if (!answer.first) {
        return std::nullopt;
    }
    return answer.second.split(PATH_SEPARATOR, Qt::SkipEmptyParts);
}

// QInputDialog gives no handle on its label, so it is found after the text is set. A label shows
// file names and messages, never markup; the field it names carries its text for screen readers.
void make_prompt_plain(QInputDialog& dialog, const QString& label)
{
    dialog.setLabelText(label);
    for (auto* child : dialog.findChildren<QLabel*>()) {
        child->setTextFormat(Qt::PlainText);
    }
}

// Strips mnemonic ampersands and collapses whitespace, so "&New   name:" becomes "New name:". Both
// editor kinds are searched because the multi-line option uses a plain-text editor in place of the
// line editor.
void name_input_fields(QInputDialog& dialog, const QString& label)
{
    const QString name = QString(label).remove('&').simplified();
    for (auto* field : dialog.findChildren<QLineEdit*>()) {
        field->setAccessibleName(name);
    }
    for (auto* field : dialog.findChildren<QPlainTextEdit*>()) {
        field->setAccessibleName(name);
    }
}

// Shared body of every message and question call. Order: record, then the queued button, then the
// unattended default, then a real QMessageBox.
MessageBox::Button show_box(QMessageBox::Icon icon,
                            const QString& kind,
                            QWidget* parent,
                            const QString& title,
                            const QString& text,
                            MessageBox::Buttons buttons,
                            const QImage& picture = {},
                            const QString& picture_name = {},
                            const std::vector<std::pair<MessageBox::Button, QString>>& labels = {})
{
    auto& q = queue();
    record(kind, title, text);
    // Attaches the picture to the record that record() has just pushed, which exists only when
    // recording is on.
    if (q.recording && !picture.isNull()) {
        q.records.back().picture = picture;
    }
    // A queued answer is returned as it is, even when that button is not among `buttons`.
    if (!q.buttons.empty()) {
        const auto answer = q.buttons.front();
        q.buttons.pop_front();
        return answer;
    }
    if (q.unattended) {
        // Picks the most cautious button offered: Cancel if present, else No, else Ok whether or
        // not Ok was offered. So Yes|No gives No and Yes|Cancel gives Cancel.
        return buttons.testFlag(MessageBox::Button::Cancel) ? MessageBox::Button::Cancel
               : buttons.testFlag(MessageBox::Button::No)   ? MessageBox::Button::No
                                                            : MessageBox::Button::Ok;
    }
    QMessageBox box(icon, title, text, buttons, parent);
    // Only buttons present in the box are relabelled. The accessible name follows the new label so
    // that screen readers announce what the button does.
    for (const auto& [button, label] : labels) {
        if (auto* shown = box.button(button)) {
            shown->setText(label);
            shown->setAccessibleName(label);
        }
    }
    if (!labels.empty()) {
        // The last labelled button becomes both default and escape button. question_with_labels
        // lists Cancel last, so both Enter and closing the box answer Cancel.
        box.setDefaultButton(labels.back().first);
        box.setEscapeButton(labels.back().first);
    } else if (buttons.testFlag(MessageBox::Button::No) || buttons.testFlag(MessageBox::Button::Cancel)) {
        // Questions delete, overwrite or weaken things: Enter alone must never say yes to them.
        box.setDefaultButton(buttons.testFlag(MessageBox::Button::No) ? MessageBox::Button::No
                                                                      : MessageBox::Button::Cancel);
    }
    box.setTextFormat(Qt::PlainText);
    // Selectable by mouse and keyboard so that a shown code can be copied out of the box.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (!picture.isNull()) {
        box.setIconPixmap(QPixmap::fromImage(picture));
        // The icon label is looked up by its object name inside QMessageBox. If it is not found,
        // the picture is still shown but gets no accessible name.
        if (auto* icon_label = box.findChild<QLabel*>("qt_msgboxex_icon_label")) {
            icon_label->setAccessibleName(picture_name);
        }
    }
    // With standard buttons, exec() returns the StandardButton that closed the box.
    return static_cast<MessageBox::Button>(box.exec());
}

// Shared tail of the QInputDialog calls. Any result other than Accepted, including closing the
// window, gives nullopt; an accepted empty field gives an empty string.
std::optional<QString> run_input_dialog(QInputDialog& dialog, const QString& title, const QString& label)
{
    dialog.setWindowTitle(title);
    make_prompt_plain(dialog, label);
    name_input_fields(dialog, label);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.textValue();
}

} // namespace

MessageBox::Button
MessageBox::information(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return show_box(QMessageBox::Information, "information", parent, title, text, buttons);
}

MessageBox::Button MessageBox::information_with_picture(QWidget* parent,
                                                        const QString& title,
                                                        const QString& text,
                                                        const QImage& picture,
                                                        const QString& picture_name)
{
    return show_box(
        QMessageBox::Information, "information", parent, title, text, Button::Ok, picture, picture_name);
}

MessageBox::Button
MessageBox::warning(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return show_box(QMessageBox::Warning, "warning", parent, title, text, buttons);
}

MessageBox::Button
MessageBox::critical(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return show_box(QMessageBox::Critical, "critical", parent, title, text, buttons);
}

MessageBox::Button
MessageBox::question(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return show_box(QMessageBox::Question, "question", parent, title, text, buttons);
}

MessageBox::Button MessageBox::question_with_labels(QWidget* parent,
                                                    const QString& title,
                                                    const QString& text,
                                                    const QString& yes_label,
                                                    const QString& cancel_label)
{
    return show_box(QMessageBox::Question,
                    "question",
                    parent,
                    title,
                    text,
                    Buttons(Button::Yes | Button::Cancel),
                    {},
                    {},
                    {{Button::Yes, yes_label}, {Button::Cancel, cancel_label}});
}

std::optional<QString> MessageBox::get_text(QWidget* parent,
                                            const QString& title,
                                            const QString& label,
                                            QLineEdit::EchoMode echo,
                                            const QString& initial)
{
    auto& q = queue();
    // The prompt label is stored as the record's text. A queued text is taken even when unattended
    // mode is on; `echo` and `initial` only affect the real dialog.
    record("text", title, label);
    if (!q.texts.empty()) {
        return take_text(q);
    }
    if (q.unattended) {
        return std::nullopt;
    }
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(echo);
    dialog.setTextValue(initial);
    return run_input_dialog(dialog, title, label);
}

std::optional<QString> MessageBox::get_multiline_text(QWidget* parent,
                                                      const QString& title,
                                                      const QString& label,
                                                      const QString& initial)
{
    auto& q = queue();
    record("multiline", title, label);
    if (!q.texts.empty()) {
        return take_text(q);
    }
    if (q.unattended) {
        return std::nullopt;
    }
    QInputDialog dialog(parent);
    // The option is set before the input mode, so the dialog is built with the multi-line editor.
    dialog.setOption(QInputDialog::UsePlainTextEditForTextInput);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextValue(initial);
    return run_input_dialog(dialog, title, label);
}

std::optional<QString>
MessageBox::get_secret_text(QWidget* parent, const QString& title, const QString& label)
{
    auto& q = queue();
    record("secret", title, label);
    if (!q.texts.empty()) {
        return take_text(q);
    }
    if (q.unattended) {
        return std::nullopt;
    }
    // Built by hand around MaskedTextEdit so the typed secret can be wiped. It runs dialog.exec()
    // itself rather than exec_dialog, so it never consumes a queued dialog handler; tests answer
    // it through the text queue.
    QDialog dialog(parent);
    dialog.setObjectName("secret_input_dialog");
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* caption = new QLabel(label, &dialog);
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(caption);
    auto* edit = new MaskedTextEdit(&dialog);
    edit->setObjectName("secret_input_text_edit");
    edit->setAccessibleName(label);
    // The buddy lets a mnemonic in the caption move focus to the editor.
    caption->setBuddy(edit);
    layout->addWidget(edit, 1);
    auto* reveal = new QCheckBox(qtr("reveal_secret"), &dialog);
    reveal->setObjectName("secret_input_reveal_check_box");
    layout->addWidget(reveal);
    // The reveal switch only changes masking; the stored text is unaffected.
    QObject::connect(reveal, &QCheckBox::toggled, edit, &MaskedTextEdit::set_revealed);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    edit->setFocus();
    if (dialog.exec() != QDialog::Accepted) {
        // Wiped on cancel too, so an abandoned secret does not stay in the editor while the dialog
        // object lives on.
        edit->wipe();
        return std::nullopt;
    }
    // The copy is taken before the wipe; after the wipe, secret_text() would no longer return what
    // was typed.
    QString typed = edit->secret_text();
    edit->wipe();
    return typed;
}

std::optional<QString> MessageBox::get_item(QWidget* parent,
                                            const QString& title,
                                            const QString& label,
                                            const QStringList& items,
                                            int current,
                                            bool editable)
{
    auto& q = queue();
    record("item", title, label);
    // Shares the text queue with the other inputs, so a queued answer need not be one of `items`.
    if (!q.texts.empty()) {
        return take_text(q);
    }
    if (q.unattended) {
        return std::nullopt;
    }
    QInputDialog dialog(parent);
    dialog.setComboBoxItems(items);
    dialog.setComboBoxEditable(editable);
    // A `current` outside 0..items.size()-1 is ignored, e.g. 3 with two items sets no text value.
    if (current >= 0 && current < items.size()) {
        dialog.setTextValue(items[current]);
    }
    return run_input_dialog(dialog, title, label);
}

std::optional<QString> MessageBox::get_open_file_name(QWidget* parent,
                                                      const QString& title,
                                                      const QString& dir,
                                                      const QString& filter)
{
    auto& q = queue();
    // Records `dir` as the text. A queued list yields its first path. A queued cancel or empty
    // list gives nullopt, as does the empty string QFileDialog returns on cancel.
    record("open_file", title, dir);
    if (!q.paths.empty()) {
        const auto paths = take_paths(q);
        return paths && !paths->isEmpty() ? std::optional<QString>(paths->front()) : std::nullopt;
    }
    if (q.unattended) {
        return std::nullopt;
    }
    const QString chosen = QFileDialog::getOpenFileName(parent, title, dir, filter);
    return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

std::optional<QStringList> MessageBox::get_open_file_names(QWidget* parent,
                                                           const QString& title,
                                                           const QString& dir,
                                                           const QString& filter)
{
    auto& q = queue();
    record("open_files", title, dir);
    if (!q.paths.empty()) {
        const auto paths = take_paths(q);
        // Returns the whole queued list, so a chooser of several files never answers with an empty
        // list.
        return paths && !paths->isEmpty() ? paths : std::nullopt;
    }
    if (q.unattended) {
        return std::nullopt;
    }
    const QStringList chosen = QFileDialog::getOpenFileNames(parent, title, dir, filter);
    return chosen.isEmpty() ? std::nullopt : std::optional<QStringList>(chosen);
}

std::optional<QString> MessageBox::get_save_file_name(QWidget* parent,
                                                      const QString& title,
                                                      const QString& dir,
                                                      const QString& filter)
{
    auto& q = queue();
    // Same queue and mapping as get_open_file_name; the dialog does not check that the path
    // exists.
    record("save_file", title, dir);
    if (!q.paths.empty()) {
        const auto paths = take_paths(q);
        return paths && !paths->isEmpty() ? std::optional<QString>(paths->front()) : std::nullopt;
    }
    if (q.unattended) {
        return std::nullopt;
    }
    const QString chosen = QFileDialog::getSaveFileName(parent, title, dir, filter);
    return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

std::optional<QString>
MessageBox::get_existing_directory(QWidget* parent, const QString& title, const QString& dir)
{
    auto& q = queue();
    record("directory", title, dir);
    if (!q.paths.empty()) {
        const auto paths = take_paths(q);
        return paths && !paths->isEmpty() ? std::optional<QString>(paths->front()) : std::nullopt;
    }
    if (q.unattended) {
        return std::nullopt;
    }
    // An empty string from the dialog means cancelled and becomes nullopt.
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, dir);
    return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

QAction* MessageBox::exec_menu(QMenu& menu, const QPoint& global_position)
{
    auto& q = queue();
    // The recorded text lists the non-separator captions one per line, e.g. Copy, a separator and
    // Delete record as "Copy\nDelete".
    QStringList captions;
    for (const QAction* action : menu.actions()) {
        if (!action->isSeparator()) {
            captions << action->text();
        }
    }
    record("menu", menu.title(), captions.join('\n'));
    if (!q.menu_choices.empty()) {
        const QString wanted = q.menu_choices.front();
        q.menu_choices.pop_front();
        if (wanted.isEmpty()) {
            return nullptr;
        }
        // Actions are tried in menu order, and the first whose object name or text equals the
        // wanted string is chosen. An unmatched name gives nullptr, as a dismissed menu would.
        for (QAction* action : menu.actions()) {
            if (!action->isSeparator() && (action->objectName() == wanted || action->text() == wanted)) {
                // A disabled entry cannot be chosen by a person either.
                return action->isEnabled() ? action : nullptr;
            }
        }
        return nullptr;
    }
    if (q.unattended) {
        return nullptr;
    }
    return menu.exec(global_position);
}

int MessageBox::exec_dialog(QDialog& dialog)
{
    // Fitted before any branch, so a test handler drives the same scroll-area layout a person
    // would see.
    fit_dialog_to_screen(dialog);
    auto& q = queue();
    record("dialog", dialog.windowTitle(), {});
    if (!q.dialogs.empty()) {
        auto handler = std::move(q.dialogs.front());
        q.dialogs.pop_front();
        return handler(dialog);
    }
    if (q.unattended) {
        // reject() goes through done(), so a dialog's own done() override still runs, just as on a
        // real close.
        dialog.reject();
        return QDialog::Rejected;
    }
    return dialog.exec();
}

void MessageBox::set_next_answer(Button answer)
{
    queue().buttons.push_back(answer);
}

void MessageBox::set_next_text(std::optional<QString> answer)
{
    // Stored as a callable returning a fixed pair; nullopt becomes (false, empty), which take_text
    // turns back into nullopt.
    TextAnswer fixed{answer.has_value(), answer.value_or(QString())};
    queue().texts.emplace_back([fixed] { return fixed; });
}

void MessageBox::set_next_text_from(TextSource source)
{
    // `source` runs only when take_text reaches it, not when it is queued.
    queue().texts.emplace_back([source = std::move(source)] {
        const auto answer = source();
        return TextAnswer{answer.has_value(), answer.value_or(QString())};
    });
}

void MessageBox::set_next_paths(std::optional<QStringList> paths)
{
    // nullopt becomes (false, empty). A list travels as one string joined by PATH_SEPARATOR, to be
    // split again by take_paths.
    queue().paths.emplace_back(paths.has_value(), paths ? paths->join(PATH_SEPARATOR) : QString());
}

void MessageBox::set_next_menu_choice(const QString& action_name)
{
    queue().menu_choices.push_back(action_name);
}

void MessageBox::set_next_dialog_handler(std::function<int(QDialog&)> handler)
{
    queue().dialogs.push_back(std::move(handler));
}

void MessageBox::set_unattended(bool unattended)
{
    queue().unattended = unattended;
}

void MessageBox::set_recording(bool recording)
{
    queue().recording = recording;
}

void MessageBox::reset()
{
    // Assigning a fresh AnswerQueue also turns unattended and recording back off.
    queue() = AnswerQueue{};
}

// Sums all five answer queues; records are not counted.
int MessageBox::pending_answers()
{
    const auto& q = queue();
    return static_cast<int>(q.buttons.size() + q.texts.size() + q.paths.size() + q.menu_choices.size() +
                            q.dialogs.size());
}

// The reference is to the live vector, so later calls and reset() change what it shows.
const std::vector<MessageBox::Record>& MessageBox::records()
{
    return queue().records;
}

} // namespace desktop
