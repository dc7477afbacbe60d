/*
 * Drives the admin controller's settings dialogs through MessageBox's unattended hooks and checks
 * what reaches the store. Each test registers a dialog handler before it calls an admin() entry
 * point. The handler fills named widgets, clicks a named button and returns the dialog's result,
 * so the controller sees the dialog as if a person had used it. The fixture clears API_BASE_URL
 * for every test, so the relay address comes only from stored configuration. The three static
 * helpers find widgets by object name and record a failure naming the widget when the lookup finds
 * nothing.
 */
#include "desktop/admin/admin_controller.h"
#include "mail/mail_settings.h"
#include "store/config.h"
#include "store/security_records.h"
#include "store/settings.h"
#include "tests/desktop/vault_test_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>

namespace {
using desktop::MessageBox;

class AdminSettingsTest : public tests::VaultWindowTest
{
protected:
    void SetUp() override
    {
        VaultWindowTest::SetUp();
        // Unsetting API_BASE_URL keeps the environment from supplying a relay URL. The guard is
        // held in m_env so it stays in effect until the fixture is torn down.
        m_env.push_back(std::make_unique<tests::ScopedEnv>("API_BASE_URL", std::nullopt));
    }

    static void set_field(QDialog& dialog, const char* name, const QString& text)
    {
        auto* field = dialog.findChild<QLineEdit*>(name);
        // ASSERT_NE inside a void helper returns only from the helper, not from the test, so the
        // test carries on after a missing widget with the failure already recorded.
        ASSERT_NE(field, nullptr) << name;
        field->setText(text);
    }
    static void set_check(QDialog& dialog, const char* name, bool checked)
    {
        auto* box = dialog.findChild<QCheckBox*>(name);
        ASSERT_NE(box, nullptr) << name;
        box->setChecked(checked);
    }
    static void click(QDialog& dialog, const char* name)
    {
        auto* button = dialog.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }

    // Owns the environment guards created in SetUp, keeping them alive for the whole test body.
    std::vector<std::unique_ptr<tests::ScopedEnv>> m_env;
};

TEST_F(AdminSettingsTest, AdminDialogsAreRefusedSignedOut)
{
    auto& w = window();
    // Each entry pairs a trace label with a call that opens one admin dialog; none of them may get
    // past the sign-in check.
    const std::vector<std::pair<const char*, std::function<void()>>> dialogs = {
        {"policy_settings", [&] { w.admin().edit_policy_settings(); }},
        {"production_mode", [&] { w.admin().edit_production_mode_settings(); }},
        {"file_policy_rules", [&] { w.admin().edit_extension_policies(); }},
        {"recovery_wizard", [&] { w.admin().open_recovery_wizard(); }},
    };
    for (const auto& [key, open] : dialogs) {
        SCOPED_TRACE(key);
        bool shown = false;
        // reset clears hooks left by the previous iteration. The handler only sets shown, so any
        // dialog that did reach exec would be detected instead of blocking the test.
        MessageBox::reset();
        MessageBox::set_unattended(true);
        MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
            shown = true;
            return dialog.result();
        });
        open();
        EXPECT_FALSE(shown);
        // The refusal is reported through the notice label, using the please_log_in_first text.
        EXPECT_TRUE(notice_text(w).contains(QString::fromStdString(desktop::tr_text("please_log_in_first"))));
    }
    // A refused production-mode dialog also left app_mode unset.
    EXPECT_EQ(store::get_config("app_mode"), "");
}

TEST_F(AdminSettingsTest, PolicySaveStoresNothingUntilEveryNumberIsWhole)
{
    auto& w = signed_in_window();
    // Read before the dialog opens, so the rejected first save can be compared against the value
    // already stored.
    const std::int64_t stored_memory = store::get_policy_min_argon2_memory_mb();
    bool stayed_open = false;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        capture(dialog, "policy_settings_dialog.png");
        set_field(dialog, "min_argon2_memory_line_edit", "512");
        set_field(dialog, "allowed_extensions_line_edit", ".TXT, .pdf");
        set_field(dialog, "versions_to_keep_line_edit", "five");
        click(dialog, "save_button");
        // A result of 0 is QDialog::Rejected; together with isVisible it shows the save neither
        // accepted nor closed the dialog when one number was not whole.
        stayed_open = dialog.isVisible() && dialog.result() == 0;
        EXPECT_EQ(store::get_policy_min_argon2_memory_mb(), stored_memory) << "half a policy was stored";
        // The emptied field is accepted on the second save and comes back as 10 below; the 500
        // typed for chunk size is stored as 64.
        set_field(dialog, "versions_to_keep_line_edit", "");
        set_field(dialog, "chunk_size_line_edit", "500");
        click(dialog, "save_button");
        return dialog.result();
    });
    w.admin().edit_policy_settings();
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(store::get_policy_min_argon2_memory_mb(), 512);
    // Extensions are lower-cased, split on commas and trimmed: ".TXT, .pdf" becomes {".txt",
    // ".pdf"}.
    EXPECT_EQ(store::get_policy_allowed_extensions(), (std::vector<std::string>{".txt", ".pdf"}));
    EXPECT_EQ(store::get_policy_versions_to_keep(), 10);
    EXPECT_EQ(store::get_performance_controls().chunk_size_mb, 64);
}

TEST_F(AdminSettingsTest, ProductionModeForcesStrictDependentsAndKeepsTheToken)
{
    auto& w = signed_in_window();
    // The positional aggregate starts with one flag set, ".txt" as the list, and token-1 in its
    // last field; the first case reads that token back. mail_dev_fallback starts on so the test
    // can see production mode switch it off.
    store::set_enterprise_controls({false, false, false, false, false, true, ".txt", "", "token-1"});
    store::set_config("mail_dev_fallback", "1");

    // Each case holds the values typed and ticked, followed by the stored timeout and token
    // expected after saving.
    struct Case
    {
        const char* timeout;
        bool strict;
        const char* token;
        std::int64_t stored_timeout;
        const char* stored_token;
    };
    // The cases trace the timeout rule: "10" is stored as 30, "1000" as 900, empty as 120, and
    // "45" is kept. For the token, "configured" in any case or spacing keeps the stored token, a
    // new value replaces it, and an empty field clears it.
    const std::vector<Case> cases = {
        {"10", false, "configured", 30, "token-1"},
        {"1000", true, " CONFIGURED ", 900, "token-1"},
        {"", false, "token-2", 120, "token-2"},
        {"45", false, "", 45, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
            dialog.show();
            auto* token = dialog.findChild<QLineEdit*>("central_management_token_line_edit");
            // The field never shows the token itself. It reads "configured" while a token is
            // stored and is empty otherwise.
            EXPECT_EQ(token->text(),
                      store::get_config("central_management_token").empty() ? "" : "configured");
            // Only the first case takes the screenshot.
            if (c.stored_timeout == 30) {
                capture(dialog, "production_mode_dialog.png");
            }
            auto* mode = dialog.findChild<QComboBox*>("app_mode_combo_box");
            // Index 1 is the entry that saves app_mode as "production", as checked after each
            // save.
            mode->setCurrentIndex(1);
            set_field(dialog, "external_timeout_line_edit", c.timeout);
            set_field(dialog, "central_management_token_line_edit", c.token);
            set_check(dialog, "strict_zero_knowledge_check_box", c.strict);
            // These three boxes are ticked opposite to what strict mode demands, so the stored
            // values show whether strict overrides them.
            set_check(dialog, "allow_share_exports_check_box", true);
            set_check(dialog, "disable_recovery_reset_check_box", false);
            set_check(dialog, "recipient_bound_shares_check_box", false);
            // No TPM on this system: the box cannot be ticked.
            EXPECT_FALSE(dialog.findChild<QCheckBox*>("require_tpm_for_secrets_check_box")->isEnabled());
            click(dialog, "save_changes_button");
            return dialog.result();
        });
        w.admin().edit_production_mode_settings();
        EXPECT_EQ(store::get_config("app_mode"), "production");
        EXPECT_EQ(store::get_config("external_open_timeout_seconds"), std::to_string(c.stored_timeout));
        EXPECT_EQ(store::get_config("central_management_token"), c.stored_token);
        EXPECT_EQ(store::get_config("mail_dev_fallback"), "0");
        const store::EnterpriseControls controls = store::get_enterprise_controls();
        // With strict ticked, the dependents are stored as strict requires whatever the boxes say:
        // recovery reset disabled, recipient-bound shares on, share exports off. Unticked, the
        // boxes' own values stand.
        EXPECT_EQ(controls.strict_zero_knowledge_mode, c.strict);
        EXPECT_EQ(controls.disable_recovery_reset, c.strict);
        EXPECT_EQ(controls.recipient_bound_shares, c.strict);
        EXPECT_EQ(store::get_config("allow_share_exports"), c.strict ? "0" : "1");
    }
    // Each save writes exactly one policy snapshot, four in all, and no snapshot's JSON contains
    // the word token, so the token never reaches the history.
    const store::Rows snapshots = store::list_policy_snapshots();
    ASSERT_EQ(snapshots.size(), cases.size());
    for (const store::Row& snapshot : snapshots) {
        EXPECT_EQ(snapshot.text("policy_json").find("token"), std::string::npos);
    }
}

TEST_F(AdminSettingsTest, MailSettingsValidateTheRelayAndSendATest)
{
    // This window is signed out, which is why the local-code fallback box is disabled below.
    auto& w = window();
    store::set_config("owner_email", "owner@example.com");
    tests::HttpTestServer relay;
    // The local test server answers both relay endpoints with ok, standing in for the relay.
    relay.set_response("/mail/diagnostics", {200, {}, R"({"ok": true, "message": "Mail relay ready."})"});
    relay.set_response(
        "/mail/send-security",
        {200, {}, R"({"ok": true, "message": "Security email sent successfully through Resend."})"});

    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        EXPECT_FALSE(dialog.findChild<QCheckBox*>("local_code_fallback_check_box")->isEnabled())
            << "signed out, the local code fallback stays as it is";
        // Plain http to relay.example is rejected on save and nothing is stored, while the test
        // server's own http URL is accepted later.
        set_field(dialog, "api_relay_url_line_edit", "http://relay.example/");
        click(dialog, "save_button");
        EXPECT_EQ(store::get_config("api_base_url"), "") << "a plain-http relay elsewhere was stored";
        // Trailing slashes are dropped: base_url + "///" is stored as base_url.
        set_field(dialog, "api_relay_url_line_edit", QString::fromStdString(relay.base_url()) + "///");
        // Surrounding spaces are trimmed from the sender before it is stored.
        set_field(dialog, "sender_address_line_edit", " alerts@example.com ");
        click(dialog, "send_test_button");
        capture(dialog, "mail_settings_dialog.png");
        return dialog.result();
    });
    w.admin().edit_mail_settings();
    EXPECT_EQ(store::get_config("api_base_url"), relay.base_url());
    EXPECT_EQ(store::load_mail_settings().sender, "alerts@example.com");
    bool sent = false;
    // sent becomes true once any recorded request posts to the send endpoint with owner_email and
    // the test text in its body.
    for (const auto& request : relay.requests()) {
        sent = sent || (request.path == "/mail/send-security" &&
                        request.body.find("owner@example.com") != std::string::npos &&
                        request.body.find("Tarnwick test") != std::string::npos);
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(notice_text(w).contains(QString::fromStdString(desktop::tr_text("mail_test_success"))));

    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        // A relay URL of only spaces does not store an empty value; it restores the default relay
        // address.
        set_field(dialog, "api_relay_url_line_edit", "  ");
        click(dialog, "save_button");
        return dialog.result();
    });
    w.admin().edit_mail_settings();
    EXPECT_EQ(store::get_config("api_base_url"), std::string(mail::default_relay_base_url()));
}

TEST_F(AdminSettingsTest, FileRulesAreNormalisedByTheStore)
{
    auto& w = signed_in_window();
    // The two handlers are used in the order set. The first clicks add_rule, whose two text
    // prompts take "PDF" and "CHACHA20" from the text queue. The second reads the listing and
    // closes the dialog.
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        click(dialog, "add_rule_button");
        return dialog.result();
    });
    MessageBox::set_next_text(QString("PDF"));
    MessageBox::set_next_text(QString("CHACHA20"));
    QString listed;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        listed = dialog.findChild<QPlainTextEdit*>("file_policy_rules_text")->toPlainText();
        click(dialog, "close_button");
        return dialog.result();
    });
    w.admin().edit_extension_policies();
    // "PDF" is stored and listed as ".pdf", while the algorithm name is kept exactly as typed.
    EXPECT_EQ(listed, ".pdf -> CHACHA20");
    EXPECT_EQ(store::get_extension_policy(".pdf"), "CHACHA20");
}

} // namespace
