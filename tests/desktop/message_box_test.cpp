#include "desktop/dialogs/message_box.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>

namespace {

using desktop::MessageBox;

class MessageBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MessageBox::reset();
        MessageBox::set_unattended(true);
    }
    void TearDown() override { MessageBox::reset(); }
};

TEST_F(MessageBoxTest, QueuedAnswersAreTakenInOrderAndEveryCallIsRecorded)
{
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    MessageBox::set_next_answer(MessageBox::Button::No);
    MessageBox::set_next_text(QString("owner@example.com"));
    MessageBox::set_next_text(std::nullopt);
    MessageBox::set_next_text(QString("Français"));
    EXPECT_EQ(MessageBox::pending_answers(), 5);

    EXPECT_EQ(MessageBox::question(nullptr, "Delete", "Delete a.txt?"), MessageBox::Button::Yes);
    EXPECT_EQ(MessageBox::warning(nullptr, "Backup", "Overwrite?"), MessageBox::Button::No);
    EXPECT_EQ(MessageBox::get_text(nullptr, "Email", "Owner email"), QString("owner@example.com"));
    EXPECT_EQ(MessageBox::get_text(nullptr, "Code", "Code", QLineEdit::Password), std::nullopt)
        << "a queued cancel reads as cancelled";
    EXPECT_EQ(MessageBox::get_item(nullptr, "Language", "Language", {"English", "Français"}),
              QString("Français"));
    EXPECT_EQ(MessageBox::pending_answers(), 0);

    const auto& records = MessageBox::records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].kind, "question");
    EXPECT_EQ(records[0].text, "Delete a.txt?");
    EXPECT_EQ(records[1].kind, "warning");
    EXPECT_EQ(records[3].title, "Code");
    EXPECT_EQ(records[4].kind, "item");
}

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
    QDialog dialog;
    dialog.setWindowTitle("Auto-Lock Settings");
    MessageBox::set_next_dialog_handler([](QDialog& shown) {
        shown.accept();
        return shown.result();
    });
    EXPECT_EQ(MessageBox::exec_dialog(dialog), QDialog::Accepted);
    ASSERT_EQ(MessageBox::records().size(), 1u);
    EXPECT_EQ(MessageBox::records()[0].kind, "dialog");
    EXPECT_EQ(MessageBox::records()[0].title, "Auto-Lock Settings");
    EXPECT_EQ(MessageBox::exec_dialog(dialog), QDialog::Rejected) << "a handler answers one dialog only";
}

} // namespace
