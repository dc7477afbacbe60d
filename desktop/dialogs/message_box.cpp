#include "desktop/dialogs/message_box.h"

#include <QDialog>
#include <QInputDialog>

#include <deque>

namespace desktop {

namespace {

struct AnswerQueue
{
    std::deque<MessageBox::Button> buttons;
    // (answered, text): a pair rather than an optional keeps the copies plain for the optimiser.
    std::deque<std::pair<bool, QString>> texts;
    std::deque<std::function<int(QDialog&)>> dialogs;
    std::vector<MessageBox::Record> records;
    bool unattended = false;
};

AnswerQueue& queue()
{
    static AnswerQueue state;
    return state;
}

std::optional<QString> take_text(AnswerQueue& q)
{
    const bool answered = q.texts.front().first;
    const QString text = q.texts.front().second;
    q.texts.pop_front();
    if (!answered) {
        return std::nullopt;
    }
    return text;
}

MessageBox::Button show_box(QMessageBox::Icon icon,
                            const QString& kind,
                            QWidget* parent,
                            const QString& title,
                            const QString& text,
                            MessageBox::Buttons buttons)
{
    auto& q = queue();
    q.records.push_back({kind, title, text});
    if (!q.buttons.empty()) {
        const auto answer = q.buttons.front();
        q.buttons.pop_front();
        return answer;
    }
    if (q.unattended) {
        return buttons.testFlag(MessageBox::Button::Cancel) ? MessageBox::Button::Cancel
               : buttons.testFlag(MessageBox::Button::No)   ? MessageBox::Button::No
                                                            : MessageBox::Button::Ok;
    }
    QMessageBox box(icon, title, text, buttons, parent);
    return static_cast<MessageBox::Button>(box.exec());
}

} // namespace

MessageBox::Button
MessageBox::information(QWidget* parent, const QString& title, const QString& text, Buttons buttons)
{
    return show_box(QMessageBox::Information, "information", parent, title, text, buttons);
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

std::optional<QString> MessageBox::get_text(QWidget* parent,
                                            const QString& title,
                                            const QString& label,
                                            QLineEdit::EchoMode echo,
                                            const QString& initial)
{
    auto& q = queue();
    q.records.push_back({"text", title, label});
    if (!q.texts.empty()) {
        return take_text(q);
    }
    if (q.unattended) {
        return std::nullopt;
    }
    bool ok = false;
    const QString answer = QInputDialog::getText(parent, title, label, echo, initial, &ok);
    if (!ok) {
        return std::nullopt;
    }
    return answer;
}

std::optional<QString> MessageBox::get_item(
    QWidget* parent, const QString& title, const QString& label, const QStringList& items, int current)
{
    auto& q = queue();
    q.records.push_back({"item", title, label});
    if (!q.texts.empty()) {
        return take_text(q);
    }
    if (q.unattended) {
        return std::nullopt;
    }
    bool ok = false;
    const QString answer =
        QInputDialog::getItem(parent, title, label, items, current, /*editable=*/false, &ok);
    if (!ok) {
        return std::nullopt;
    }
    return answer;
}

int MessageBox::exec_dialog(QDialog& dialog)
{
    auto& q = queue();
    q.records.push_back({"dialog", dialog.windowTitle(), {}});
    if (!q.dialogs.empty()) {
        auto handler = std::move(q.dialogs.front());
        q.dialogs.pop_front();
        return handler(dialog);
    }
    if (q.unattended) {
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
    queue().texts.emplace_back(answer.has_value(), answer.value_or(QString()));
}

void MessageBox::set_next_dialog_handler(std::function<int(QDialog&)> handler)
{
    queue().dialogs.push_back(std::move(handler));
}

void MessageBox::set_unattended(bool unattended)
{
    queue().unattended = unattended;
}

void MessageBox::reset()
{
    queue() = AnswerQueue{};
}

int MessageBox::pending_answers()
{
    const auto& q = queue();
    return static_cast<int>(q.buttons.size() + q.texts.size() + q.dialogs.size());
}

const std::vector<MessageBox::Record>& MessageBox::records()
{
    return queue().records;
}

} // namespace desktop
