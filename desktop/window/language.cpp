#include "desktop/admin/language_dialog.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_mnemonics.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/accessibility.h"
#include "desktop/window/main_window.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

namespace desktop {

namespace {

// The right pane's tabs may ask for this much width at most; more would push the page sideways.
constexpr int MAX_TABS_MINIMUM_WIDTH = 430;

// A label still shows a placeholder when it holds that key's text in any language: after a
// language switch the old language's placeholder must give way to the new one.
bool shows_placeholder(const QLabel* label, std::string_view key)
{
    const QString text = label->text().trimmed();
    if (text.isEmpty()) {
        return true;
    }
    const CatalogueEntry* entry = find_catalogue_entry(key);
    if (entry == nullptr) {
        return false;
    }
    for (const auto& option : LANGUAGE_OPTIONS) {
        const auto candidate = entry_text(*entry, option.code);
        if (!candidate.empty() && text == to_qstring(candidate)) {
            return true;
        }
    }
    return false;
}

void set_button_texts(const std::vector<std::pair<QPushButton*, QString>>& buttons)
{
    for (const auto& [button, key] : buttons) {
        button->setText(qtr(to_std(key)));
        button->setToolTip(qtip(to_std(key)));
    }
}

std::vector<std::string> plain_texts(const std::vector<QString>& texts)
{
    std::vector<std::string> plain;
    for (const QString& text : texts) {
        plain.push_back(strip_mnemonic(to_std(text)));
    }
    return plain;
}

// Alt+letter reaches every menu and main button in every language. Letters are chosen afresh
// from each language's captions: the menu titles first, then the window's buttons around them
// (so no Alt key of the window is ambiguous), and each menu's entries among themselves.
void apply_mnemonics(QMenuBar* bar, const std::vector<QPushButton*>& buttons)
{
    std::vector<QString> titles;
    for (const QAction* title : bar->actions()) {
        titles.push_back(title->text());
    }
    const auto titled = assign_mnemonics(plain_texts(titles));
    std::vector<std::u32string> taken;
    for (int i = 0; i < static_cast<int>(titled.size()); ++i) {
        QAction* title = bar->actions().at(i);
        title->setText(to_qstring(titled[static_cast<std::size_t>(i)]));
        taken.push_back(mnemonic_key(titled[static_cast<std::size_t>(i)]));
        if (QMenu* menu = title->menu()) {
            std::vector<QString> entries;
            for (const QAction* entry : menu->actions()) {
                entries.push_back(entry->text());
            }
            const auto marked = assign_mnemonics(plain_texts(entries));
            for (int k = 0; k < static_cast<int>(marked.size()); ++k) {
                menu->actions().at(k)->setText(to_qstring(marked[static_cast<std::size_t>(k)]));
            }
        }
    }
    std::vector<QString> captions;
    for (const QPushButton* button : buttons) {
        captions.push_back(button->text());
    }
    const auto marked = assign_mnemonics(plain_texts(captions), taken);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        buttons[i]->setText(to_qstring(marked[i]));
    }
}

} // namespace

void MainWindow::apply_language_to_ui()
{
    setWindowTitle(qtr("app_title") + " " + program_version());
    m_hero_title_label->setText(qtr("app_title"));
    m_hero_subtitle_label->setText(qtr("hero_subtitle"));
    apply_owner_badge();
    m_runtime_note_label->setText(runtime_note_text());
    apply_zero_knowledge_badge();

    m_auth_card->setTitle(qtr("access_control"));
    m_owner_email_caption_label->setText(qtr("owner_email"));
    m_password_caption_label->setText(qtr("password"));
    m_password_edit->setPlaceholderText(qtr("login_password"));
    m_owner_email_edit->setToolTip(qtip("owner_email"));
    m_password_edit->setToolTip(qtip("login_password"));
    m_sign_in_button->setText(qtr("sign_in"));
    m_recovery_button->setText(qtr("recovery"));
    m_sign_out_button->setText(qtr("sign_out"));
    m_remove_from_list_button->setText(qtr("remove_from_list"));
    m_auth_access_badge_label->setText(qtr("two_step_access"));
    m_auth_flow_badge_label->setText(qtr("auth_flow"));
    m_auth_side_card_label->setText(qtr("auth_shield"));
    apply_auth_card_state();

    m_vault_controls_box->setTitle(qtr("vault_controls"));
    m_vault_password_caption_label->setText(qtr("vault_password"));
    m_algorithm_caption_label->setText(qtr("algorithm"));
    m_watermark_caption_label->setText(qtr("watermark"));
    m_vault_password_edit->setToolTip(qtip("file_password"));
    m_algorithm_edit->setToolTip(qtip("algorithm"));
    m_watermark_edit->setToolTip(qtip("watermark"));

    // Every caption follows the language at once, the stat cards' included.
    for (auto* caption : findChildren<QLabel*>("StatLabel")) {
        const QString key = caption->property("caption_key").toString();
        if (!key.isEmpty()) {
            caption->setText(qtr(to_std(key)));
        }
    }

    m_action_toolbar_box->setTitle(qtr("quick_actions"));
    set_button_texts(m_action_buttons);

    m_notice_bar->retranslate();

    m_files_section_label->setText(qtr("encrypted_files_section"));
    m_filter_edit->setPlaceholderText(qtr("filter_files"));
    m_filter_edit->setToolTip(qtip("filter_files"));
    // The filter has no label of its own; its placeholder is what a sighted owner reads.
    m_filter_edit->setAccessibleName(qtr("filter_files"));
    m_cancel_search_button->setText(qtr("cancel_search"));
    m_cancel_search_button->setAccessibleName(m_cancel_search_button->text());
    m_clear_search_button->setText(qtr("clear_search"));
    m_clear_search_button->setAccessibleName(m_clear_search_button->text());
    m_search_progress->setAccessibleName(qtr("secure_search"));
    m_drag_hint_label->setText(qtr("drag_hint"));
    m_drag_hint_label->setToolTip(qtip("drag_hint"));

    m_preview_section_label->setText(qtr("secure_preview"));
    m_quick_panel->setTitle(qtr("quick_actions_panel"));
    set_button_texts(m_quick_action_buttons);
    refresh_quick_actions_summary();
    if (shows_placeholder(m_preview_info_label, "no_file_selected")) {
        m_preview_info_label->setText(qtr("no_file_selected"));
    }
    m_image_preview_label->setText(qtr("image_preview"));
    m_text_preview->setToolTip(qtip("preview_panel"));
    m_image_preview_label->setToolTip(qtip("preview_panel"));
    if (m_pdf_view != nullptr) {
        m_pdf_view->setToolTip(qtip("preview_panel"));
    }

    m_dashboard_heading_label->setText(qtr("integrity_dashboard"));
    m_jobs_heading_label->setText(qtr("job_queue_progress"));
    m_file_info_heading_label->setText(qtr("file_info_drawer"));
    m_audit_heading_label->setText(qtr("audit_log"));
    m_management_heading_label->setText(qtr("central_management"));
    if (shows_placeholder(m_jobs_summary_label, "no_active_job")) {
        m_jobs_summary_label->setText(qtr("no_active_job"));
    }
    const std::array<std::string_view, 5> tab_titles{
        "integrity_tab", "jobs_tab", "file_info_tab", "audit_tab", "central_management"};
    for (int i = 0; i < m_tabs->count() && i < static_cast<int>(tab_titles.size()); ++i) {
        m_tabs->setTabText(i, qtr(tab_titles[static_cast<std::size_t>(i)]));
    }
    // Every tab title whole, in every language: a title cut at the pane's edge reads as a fault.
    // Long titles (French, Russian) scroll the tab bar instead of widening the page past the
    // screen's right edge.
    m_tabs->setElideMode(Qt::ElideNone);
    m_tabs->setUsesScrollButtons(true);
    m_tabs->setMinimumWidth(std::min(m_tabs->tabBar()->sizeHint().width() +
                                         2 * m_tabs->style()->pixelMetric(QStyle::PM_DefaultFrameWidth),
                                     MAX_TABS_MINIMUM_WIDTH));

    for (const auto& [menu, title_key] : m_menus) {
        menu->setTitle(qtr(to_std(title_key)));
    }
    for (const auto& [action, entry] : m_menu_actions) {
        if (!entry.fixed_caption.empty()) {
            continue;
        }
        action->setText(qtr(entry.key));
        if (entry.key == "central_management") {
            // There is no tooltip key for this entry; the caption doubles as its tooltip.
            action->setToolTip(qtr("tip_central_management", to_std(action->text())));
        } else if (entry.key == "production_mode") {
            action->setToolTip(qtr("strict_zero_mode_copy"));
        }
    }

    // The sign-in card's buttons come first: they are what a keyboard user needs before anything.
    std::vector<QPushButton*> main_buttons{m_sign_in_button, m_recovery_button, m_sign_out_button};
    for (const auto& group : {m_quick_action_buttons, m_action_buttons}) {
        for (const auto& [button, key] : group) {
            main_buttons.push_back(button);
        }
    }
    apply_mnemonics(menuBar(), main_buttons);

    m_text_preview->setAccessibleName(qtr("secure_preview"));
    m_progress_bar->setAccessibleName(qtr("job_queue_progress"));
    apply_accessible_names(this);

    apply_action_visibility();
}

void MainWindow::edit_language_settings()
{
    LanguageDialog dialog(m_language_code, this);
    if (MessageBox::exec_dialog(dialog) != QDialog::Accepted) {
        return;
    }
    const std::string code = to_std(dialog.selected_code());
    store::set_app_language(code);
    m_language_code = to_qstring(store::get_app_language());
    set_current_language(to_std(m_language_code));
    apply_language_to_ui();
    refresh_all();
    // Every caption of the window changed at once, so no restart is asked for.
    show_notice_once("info", qtr("language"), qtr("language_applied"), "language-restart");
}

} // namespace desktop
