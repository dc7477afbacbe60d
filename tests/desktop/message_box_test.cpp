/*
 * Tests the desktop MessageBox wrapper, which lets tests answer prompts, file choosers, menus and
 * custom dialogs without a person at the screen. Each test queues answers or handlers, then calls
 * the prompt functions and checks what comes back, what is still pending and, when asked for, what
 * was recorded. Unattended mode makes a call with no queued answer return a declining default
 * instead of showing a window. A few tests turn that mode off, show real widgets and drive them
 * from a zero-delay timer that fires inside the modal loop.
 */
#include "desktop/dialogs/dialog_fit.h"
#include "desktop/dialogs/message_box.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <vector>

namespace {

using desktop::MessageBox;

// Every test starts unattended, so a prompt the test forgot to answer returns at once instead of
// waiting for a click.
class MessageBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears answers, handlers and records that an earlier test may have left, since they are
        // static state shared by all tests.
        MessageBox::reset();
        MessageBox::set_unattended(true);
    }
    // Resets again so a failing test cannot leave queued answers for the next one.
    void TearDown() override { MessageBox::reset(); }
};

// Button answers and text answers share one queue, taken strictly in call order whatever the
// prompt kind.
TEST_F(MessageBoxTest, QueuedAnswersAreTakenInOrderAndEveryCallIsRecorded)
{
    MessageBox::set_recording(true);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    MessageBox::set_next_answer(MessageBox::Button::No);
    MessageBox::set_next_text(QString("owner@example.com"));
    // A queued nullopt is a real entry: it counts as pending and reads as Cancel.
    MessageBox::set_next_text(std::nullopt);
    MessageBox::set_next_text(QString("Français"));
    // Two buttons plus three texts give 5 pending answers.
    EXPECT_EQ(MessageBox::pending_answers(), 5);

    EXPECT_EQ(MessageBox::question(nullptr, "Delete", "Delete a.txt?"), MessageBox::Button::Yes);
    EXPECT_EQ(MessageBox::warning(nullptr, "Backup", "Overwrite?"), MessageBox::Button::No);
    EXPECT_EQ(MessageBox::get_text(nullptr, "Email", "Owner email"), QString("owner@example.com"));
    EXPECT_EQ(MessageBox::get_text(nullptr, "Code", "Code", QLineEdit::Password), std::nullopt)
        << "a queued cancel reads as cancelled";
    // get_item takes its answer from the text queue, so the third text entry answers it.
    EXPECT_EQ(MessageBox::get_item(nullptr, "Language", "Language", {"English", "Français"}),
              QString("Français"));
    EXPECT_EQ(MessageBox::pending_answers(), 0);

    const auto& records = MessageBox::records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].kind, "question");
    EXPECT_EQ(records[0].text, "Delete a.txt?");
    EXPECT_EQ(records[1].kind, "warning");
    // Entry 3 is the password prompt; it is recorded by title even though its answer was a cancel.
    EXPECT_EQ(records[3].title, "Code");
    EXPECT_EQ(records[4].kind, "item");
}

// Without queued answers each call takes its declining choice: No for a yes/no question, Cancel
// when Cancel is offered, Ok for a plain notice, nullopt for text and Rejected for a dialog.
TEST_F(MessageBoxTest, UnattendedCallsWithoutAnAnswerDeclineInsteadOfBlocking)
{
    EXPECT_EQ(MessageBox::question(nullptr, "Delete", "Delete?"), MessageBox::Button::No);
    EXPECT_EQ(
        MessageBox::question(nullptr, "Save", "Save?", MessageBox::Button::Save | MessageBox::Button::Cancel),
        MessageBox::Button::Cancel);
    EXPECT_EQ(MessageBox::information(nullptr, "Done", "Saved"), MessageBox::Button::Ok);
    EXPECT_EQ(MessageBox::get_text(nullptr, "Tags", "Tags"), std::nullopt);

    QDialog dialog;
    EXPECT_EQ(MessageBox::exec_dialog(dialog), QDialog::Rejected);
}

TEST_F(MessageBoxTest, DialogHandlerDrivesTheNextDialog)
{
    MessageBox::set_recording(true);
    QDialog dialog;
    dialog.setWindowTitle("Auto-Lock Settings");
    // The handler gets the dialog that would have been shown, and its return value becomes
    // exec_dialog's result.
    MessageBox::set_next_dialog_handler([](QDialog& shown) {
        shown.accept();
        return shown.result();
    });
    EXPECT_EQ(MessageBox::exec_dialog(dialog), QDialog::Accepted);
    ASSERT_EQ(MessageBox::records().size(), 1u);
    EXPECT_EQ(MessageBox::records()[0].kind, "dialog");
    EXPECT_EQ(MessageBox::records()[0].title, "Auto-Lock Settings");
    // The handler was used up by the first call, so the second falls back to the unattended
    // Rejected.
    EXPECT_EQ(MessageBox::exec_dialog(dialog), QDialog::Rejected) << "a handler answers one dialog only";
}

// Recording is off by default, so a shown code and a typed code leave no trace in records().
TEST_F(MessageBoxTest, NothingIsRecordedUnlessATestAsks)
{
    MessageBox::set_next_answer(MessageBox::Button::Ok);
    MessageBox::information(nullptr, "Recovery Code", "Store this recovery code safely:\n\nABCDE-FGHJK");
    MessageBox::set_next_text(QString("123456"));
    EXPECT_EQ(MessageBox::get_text(nullptr, "Email Verification", "Code"), QString("123456"));
    EXPECT_TRUE(MessageBox::records().empty()) << "shown codes must not be kept for the life of the process";
}

TEST_F(MessageBoxTest, ComputedAnswerIsTakenWhenThePromptAppears)
{
    QString mailed;
    // set_next_text_from queues a function that is called only when the prompt appears, not when
    // it is queued.
    MessageBox::set_next_text_from([&mailed]() -> std::optional<QString> { return mailed; });
    MessageBox::set_next_text_from([]() -> std::optional<QString> { return std::nullopt; });
    mailed = "654321"; // known only after the answer was queued, as a mailed code is
    EXPECT_EQ(MessageBox::get_text(nullptr, "Code", "Code"), QString("654321"));
    // The second queued function answers a different text prompt, get_multiline_text, so both text
    // prompts draw from the same queue.
    EXPECT_EQ(MessageBox::get_multiline_text(nullptr, "Note", "Text"), std::nullopt);
}

TEST_F(MessageBoxTest, ChoosersAndMenusTakeQueuedChoices)
{
    struct Case
    {
        const char* name;
        std::optional<QStringList> queued;
        std::function<std::optional<QStringList>()> ask;
        std::optional<QStringList> expected;
    };
    // Wraps a single-path result in a one-element list so every case compares the same type.
    const auto single = [](std::optional<QString> path) -> std::optional<QStringList> {
        return path ? std::optional<QStringList>(QStringList{*path}) : std::nullopt;
    };
    // In "open one", two paths are queued but the single-file chooser returns only the first, and
    // the whole list still counts as one answer.
    const std::vector<Case> cases = {
        {"open one",
         QStringList{"/tmp/a b.txt", "/tmp/c.txt"},
         [&] { return single(MessageBox::get_open_file_name(nullptr, "Import")); },
         QStringList{"/tmp/a b.txt"}},
        {"open several",
         QStringList{"/tmp/a.txt", "/tmp/c.txt"},
         [] { return MessageBox::get_open_file_names(nullptr, "Import"); },
         QStringList{"/tmp/a.txt", "/tmp/c.txt"}},
        {"save",
         QStringList{"/tmp/out.json"},
         [&] { return single(MessageBox::get_save_file_name(nullptr, "Export")); },
         QStringList{"/tmp/out.json"}},
        {"folder",
         QStringList{"/tmp"},
         [&] { return single(MessageBox::get_existing_directory(nullptr, "Folder")); },
         QStringList{"/tmp"}},
        {"cancelled",
         std::nullopt,
         [] { return MessageBox::get_open_file_names(nullptr, "Import"); },
         std::nullopt},
        {"unattended without answer",
         std::nullopt,
         [&] { return single(MessageBox::get_save_file_name(nullptr, "Export")); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case queues nothing, so it tests the unattended default, while "cancelled"
        // queues an explicit nullopt.
        if (std::string(c.name) != "unattended without answer") {
            MessageBox::set_next_paths(c.queued);
        }
        EXPECT_EQ(c.ask(), c.expected);
        // Each queued path list is one entry and is used up by exactly one chooser call.
        EXPECT_EQ(MessageBox::pending_answers(), 0);
    }

    MessageBox::set_next_text(QString("Typed collection"));
    // With editable set to true, the typed text is returned even though it is not in the item
    // list.
    EXPECT_EQ(MessageBox::get_item(nullptr, "Collection", "Name", {"Work"}, 0, /*editable=*/true),
              QString("Typed collection"));

    QMenu menu;
    QAction* open = menu.addAction("Open");
    open->setObjectName("open_preview");
    menu.addSeparator();
    QAction* remove = menu.addAction("Delete");
    remove->setObjectName("delete_file");
    remove->setEnabled(false);
    // Menu choices name actions by objectName, not by visible text.
    MessageBox::set_next_menu_choice("open_preview");
    MessageBox::set_next_menu_choice("delete_file");
    MessageBox::set_next_menu_choice("");
    EXPECT_EQ(MessageBox::exec_menu(menu, {}), open);
    // The choice names the Delete action, which was disabled, so no action is returned.
    EXPECT_EQ(MessageBox::exec_menu(menu, {}), nullptr) << "a disabled entry cannot be chosen";
    EXPECT_EQ(MessageBox::exec_menu(menu, {}), nullptr) << "dismissed";
    // The queue is empty by now, so the unattended default returns no action.
    EXPECT_EQ(MessageBox::exec_menu(menu, {}), nullptr) << "unattended";
}

TEST_F(MessageBoxTest, EnterOnAShownQuestionDeclines)
{
    // Shows real message boxes so the default button, not the queue, decides what Enter does.
    MessageBox::set_unattended(false);
    struct Case
    {
        const char* name;
        std::function<MessageBox::Button()> ask;
        MessageBox::Button expected;
    };
    const std::vector<Case> cases = {
        {"yes or no",
         [] { return MessageBox::question(nullptr, "Delete File", "Delete a.txt?"); },
         MessageBox::Button::No},
        {"save or cancel",
         [] {
             return MessageBox::question(
                 nullptr, "Backup", "Keep it?", MessageBox::Button::Save | MessageBox::Button::Cancel);
         },
         MessageBox::Button::Cancel},
        {"labelled",
         [] {
             return MessageBox::question_with_labels(nullptr, "Quit", "Relock?", "Relock and quit", "Cancel");
         },
         MessageBox::Button::Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The zero-delay timer fires inside the box's modal event loop, so the active modal widget
        // is the box the call just opened.
        QTimer::singleShot(0, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // Return presses the default button; the expected results show that the default is
            // always the declining choice.
            QTest::keyClick(box, Qt::Key_Return);
        });
        EXPECT_EQ(c.ask(), c.expected);
    }
}

// Fitting moves a dialog's widgets into a scroll area; what the keyboard meets must not change:
// the first field has the focus (not the closing button, where Enter would save at once), Tab
// walks the fields in the builder's order, and the area is no extra stop.
TEST_F(MessageBoxTest, FittedDialogKeepsItsTabOrderAndOpeningFocus)
{
    // Runs once without any focus set and once with focus moved to the second field before
    // fitting.
    for (const bool builder_focused_second : {false, true}) {
        SCOPED_TRACE(builder_focused_second ? "builder focused the second field" : "no focus set");
        QDialog dialog;
        auto* form = new QFormLayout(&dialog);
        auto* choice = new QComboBox(&dialog);
        choice->addItems({"5 minutes", "15 minutes"});
        form->addRow("Timeout", choice);
        auto* note = new QLineEdit(&dialog);
        form->addRow("Note", note);
        auto* save = new QPushButton("Save Changes", &dialog);
        form->addRow(save);
        if (builder_focused_second) {
            note->setFocus();
        }

        desktop::fit_dialog_to_screen(dialog);
        dialog.show();
        QApplication::processEvents();

        // Fitting moves the button into its own bar widget, outside the scrolled fields.
        ASSERT_EQ(save->parentWidget()->objectName(), desktop::DIALOG_BUTTON_BAR_NAME);
        EXPECT_EQ(dialog.focusWidget(), builder_focused_second ? static_cast<QWidget*>(note) : choice);
        std::vector<QWidget*> stops;
        // Walks the whole focus chain from the first field until it wraps back. It keeps only
        // visible, Tab-reachable widgets inside this dialog, so the scroll area or its hidden
        // parts would show up here if they took a Tab stop.
        for (QWidget* w = choice->nextInFocusChain(); w != choice; w = w->nextInFocusChain()) {
            if ((w->focusPolicy() & Qt::TabFocus) != 0 && dialog.isAncestorOf(w) && w->isVisible()) {
                stops.push_back(w);
            }
        }
        // After the first field, Tab must reach the note and then the button, and nothing else.
        EXPECT_EQ(stops, (std::vector<QWidget*>{note, save}));
    }
}

TEST_F(MessageBoxTest, ShownBoxesAndPromptsShowMarkupAsText)
{
    MessageBox::set_unattended(false);
    const QString name = "<b>report</b>.pdf";
    // Starts as RichText so the check fails if the timer never ran.
    Qt::TextFormat box_format = Qt::RichText;
    QTimer::singleShot(0, [&box_format] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        box_format = box->textFormat();
        // Accepting ends the box's modal loop so information() returns.
        box->accept();
    });
    MessageBox::information(nullptr, "Deleted", name);
    EXPECT_EQ(box_format, Qt::PlainText);

    QString shown_label;
    QString field_name;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // Keeps the last plain-text label found; the prompt's label is expected to be one of them.
        for (auto* label : dialog->findChildren<QLabel*>()) {
            if (label->textFormat() == Qt::PlainText) {
                shown_label = label->text();
            }
        }
        auto* field = dialog->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        // The field's accessible name should equal the prompt label, so a screen reader announces
        // the field by that label.
        field_name = field->accessibleName();
        field->setText("tag");
        dialog->accept();
    });
    EXPECT_EQ(MessageBox::get_text(nullptr, "Tags", name), QString("tag"));
    EXPECT_EQ(shown_label, name);
    EXPECT_EQ(field_name, name) << "the field is announced by its label";
}

} // namespace
