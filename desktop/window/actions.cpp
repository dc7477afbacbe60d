/*
 * Wires the main window's actions by string key. Each toolbar, menu and context-menu entry calls
 * trigger_action, which looks its key up in the handler map filled by register_action_handlers.
 * That map takes entries from the window and from each area's controller. apply_action_visibility
 * hides entries by a policy built from feature switches and container state. refresh_action_states
 * then sets enabled flags and tooltips from sign-in, selection and busy state. The file context
 * menu opens from the mouse or, through an event filter, from the keyboard.
 */
#include "desktop/admin/admin_controller.h"
#include "desktop/admin/health_controller.h"
#include "desktop/backup/backup_controller.h"
#include "desktop/notes/notes_controller.h"
#include "desktop/share/share_controller.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "store/settings.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace desktop {

namespace {

// The placeholder rows of the file list, which stand for no file.
std::vector<std::string> placeholder_texts()
{
    // Fetched on each call, so the comparison matches whatever language the rows were drawn in.
    return {tr_text("no_files_vault"), tr_text("no_files_filter")};
}

bool is_placeholder(const QString& text)
{
    const auto placeholders = placeholder_texts();
    return std::find(placeholders.begin(), placeholders.end(), to_std(text)) != placeholders.end();
}

// The panic lock must be one keystroke away from anywhere in the program.
constexpr std::string_view PANIC_LOCK_SHORTCUT = "Ctrl+Shift+L";

// Opens the file context menu from the keyboard (the Menu key, Shift+F10). The list asks for a
// custom menu at a point, and a keyboard request carries none that names a row, so the menu is
// placed at the current row instead.
class KeyboardMenuFilter : public QObject
{
public:
    // The list is the filter's parent, so the filter is deleted with the list; the plain new in
    // build_menus relies on this.
    KeyboardMenuFilter(QListWidget* list, std::function<void(const QPoint&)> show)
        : QObject(list)
        , m_list(list)
        , m_show(std::move(show))
    {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_list) {
            return false;
        }
        bool requested = false;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            requested = key->key() == Qt::Key_Menu ||
                        (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
        } else if (event->type() == QEvent::ContextMenu) {
            requested = static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard;
        }
        if (!requested) {
            return false;
        }
        // If the current row is not selected, the first selected row is used instead. With no
        // selection at all, the current row is still used even though it is unselected.
        QListWidgetItem* item = m_list->currentItem();
        if (item == nullptr || !item->isSelected()) {
            const auto selected = m_list->selectedItems();
            item = selected.isEmpty() ? item : selected.front();
        }
        if (item != nullptr) {
            // The centre of the row's rectangle maps back to that same row through itemAt in
            // show_file_context_menu, which also ignores placeholder rows.
            m_show(m_list->visualItemRect(item).center());
        }
        // The request is consumed even when there is no row to show, so the list does not handle
        // it a second time.
        event->accept();
        return true;
    }

private:
    QListWidget* m_list;
    std::function<void(const QPoint&)> m_show;
};

// What stays usable while a secure search runs: it only reads the vault, so what neither needs
// the worker nor changes a vault file need not wait for it.
constexpr std::array<std::string_view, 9> USABLE_WHILE_SEARCHING{
    "trusted_recipients",
    "manage_tags",
    "add_collection",
    "check_updates",
    "health_check",
    "log_viewer",
    "device_trust",
    "pause_job",
    "cancel_job",
};

} // namespace

void MainWindow::register_action_handlers()
{
    // Every key the toolbar, the menus and the context menu show has its operation here or in
    // its area's controller; the window test holds them to that.
    m_action_handlers["refresh"] = [this] { refresh_all(); };
    m_action_handlers["language"] = [this] { edit_language_settings(); };
    m_action_handlers["background_mode"] = [this] { enable_background_mode(); };
    m_action_handlers["panic_lock"] = [this] { panic_lock(); };
    m_action_handlers["auto_lock_settings"] = [this] { edit_auto_lock_settings(); };
    // The controllers add their own keys to the same map. Any key that ends up with no handler is
    // ignored by trigger_action.
    register_open_action_handlers();
    register_container_action_handlers();
    m_health->register_actions(m_action_handlers);
    m_admin->register_actions(m_action_handlers);
    notes().register_actions(m_action_handlers);
    m_backup->register_actions(m_action_handlers);
    share().register_actions(m_action_handlers);
}

void MainWindow::trigger_action(const QString& key)
{
    const auto handler = m_action_handlers.find(key);
    if (handler == m_action_handlers.end()) {
        return;
    }
    // A handler that throws does not propagate. Its message is shown as a critical notice titled
    // by the action, keyed by both the action and the message text.
    begin_owner_action();
    try {
        handler->second();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr(to_std(key)), message, key + ":" + message);
    }
}

void MainWindow::build_menus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName("main_menu_bar");
    for (const MenuLayout& layout : menu_layouts()) {
        // The menu is created with no title, and its title key is kept beside it in m_menus.
        QMenu* menu = bar->addMenu(QString());
        menu->setObjectName(to_qstring(layout.title_key));
        menu->setToolTipsVisible(true);
        m_menus.emplace_back(menu, to_qstring(layout.title_key));
        for (const MenuEntry& entry : layout.entries) {
            QAction* action = menu->addAction(to_qstring(entry.fixed_caption));
            const QString key = to_qstring(entry.key);
            action->setObjectName(key);
            if (key == "panic_lock") {
                action->setShortcut(QKeySequence(to_qstring(PANIC_LOCK_SHORTCUT)));
                // The shortcut is application-wide, so it fires while focus is in any window of
                // the program, not only this one.
                action->setShortcutContext(Qt::ApplicationShortcut);
            }
            connect(action, &QAction::triggered, this, [this, key] { trigger_action(key); });
            // Each action is kept with its layout entry, so visibility and enabled state can be
            // recomputed by key later.
            m_menu_actions.emplace_back(action, entry);
        }
    }
    connect(m_file_list, &QWidget::customContextMenuRequested, this, &MainWindow::show_file_context_menu);
    // Mouse requests arrive through customContextMenuRequested; keyboard requests are caught by
    // the filter and converted into a point on the current row.
    m_file_list->installEventFilter(new KeyboardMenuFilter(
        m_file_list, [this](const QPoint& position) { show_file_context_menu(position); }));
}

ActionPolicy MainWindow::action_policy()
{
    ActionPolicy policy;
    policy.allow_share_exports = feature_switch_on("allow_share_exports");
    policy.allow_backup_exports = feature_switch_on("allow_backup_exports");
    policy.allow_external_open = feature_switch_on("allow_external_open");
#ifdef _WIN32
    policy.windows = true;
#endif
    policy.disk_configured = !configured_vhd_path().isEmpty();
    policy.container_mounted = is_vhd_mounted_for_external_open();
    // This is true only when a mounted container is required and none is mounted.
    policy.container_required_unmounted = requires_mounted_container() && !policy.container_mounted;
    // Strict zero-knowledge mode counts as at risk if the runtime guard reports a risk or the
    // config signature is not valid.
    policy.strict_mode_at_risk = store::get_enterprise_controls().strict_zero_knowledge_mode &&
                                 (m_runtime_guard_state.has_runtime_risk || !m_config_signature_state.valid);
    return policy;
}

void MainWindow::apply_action_visibility()
{
    // The guard state is refreshed first because action_policy reads it.
    refresh_runtime_guard_state();
    const ActionPolicy policy = action_policy();
    const std::vector<std::string_view> hidden = hidden_action_keys(policy);
    for (const auto& [button, key] : m_action_buttons) {
        const std::string name = to_std(key);
        button->setVisible(std::find(hidden.begin(), hidden.end(), name) == hidden.end());
    }
    for (const auto& [action, entry] : m_menu_actions) {
        action->setVisible(menu_entry_visible(entry.key, policy));
    }
    // Enabled states come after visibility, because refresh_action_states skips toolbar buttons
    // that are hidden.
    refresh_action_states();
}

void MainWindow::refresh_action_states()
{
    ActionState state;
    state.signed_in = m_session.has_value();
    if (m_file_list != nullptr) {
        std::vector<std::string> texts;
        for (const QListWidgetItem* item : m_file_list->selectedItems()) {
            texts.push_back(to_std(item->text()));
        }
        // The placeholder texts are passed alongside the selected texts, so the "no files" rows
        // can be told apart from real files.
        state.selected_files = count_valid_selection(texts, placeholder_texts());
    }
    // A file counts as open only when both its temporary copy and its target path are set.
    state.open_file = !m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty();
    state.unfinished_jobs = m_jobs_have_rows;
    state.busy = has_background_task();
    const ActionPolicy policy = action_policy();

    // Signed out, the tip says why an action is greyed rather than what it would do.
    const auto tip_for = [&state](const QString& key) {
        return !state.signed_in && needs_sign_in(to_std(key)) ? qtr("needs_sign_in_tip") : qtip(to_std(key));
    };
    const auto apply = [&tip_for](QWidget* widget, const QString& key, bool rule_allows) {
        widget->setEnabled(rule_allows);
        widget->setToolTip(tip_for(key));
    };
    ActionState idle = state;
    idle.busy = false;
    // A running task counts as a search only while a search cancel handle exists.
    const bool searching = state.busy && m_search_cancel != nullptr;
    for (const auto& [button, key] : m_action_buttons) {
        // Hidden buttons keep their last state.
        if (button->isVisibleTo(this)) {
            const bool search_allows = searching && std::find(USABLE_WHILE_SEARCHING.begin(),
                                                              USABLE_WHILE_SEARCHING.end(),
                                                              to_std(key)) != USABLE_WHILE_SEARCHING.end();
            // During a search, a listed key such as "health_check" is judged as if the window were
            // idle. An unlisted key is still judged with busy set.
            apply(button, key, toolbar_action_enabled(to_std(key), search_allows ? idle : state));
        }
    }
    for (const auto& [button, key] : m_quick_action_buttons) {
        apply(button, key, quick_action_enabled(to_std(key), state, policy));
    }
    // Menu entries follow no selection rule; an entry that would only answer "sign in first" is
    // disabled so that it never looks usable.
    for (const auto& [action, entry] : m_menu_actions) {
        const QString key = to_qstring(entry.key);
        // Menu entries are disabled only for a sign-in requirement, never for selection or busy
        // state.
        action->setEnabled(state.signed_in || !needs_sign_in(entry.key));
        if (!action->isEnabled()) {
            action->setToolTip(tip_for(key));
            action->setStatusTip(tip_for(key));
        } else {
            // An enabled entry clears only its status tip; the tooltip set while disabled stays on
            // it.
            action->setStatusTip({});
        }
    }
    for (QPushButton* button : {m_sign_in_button, m_recovery_button}) {
        // Signing in and recovery wait for any running task to finish.
        button->setEnabled(!state.busy);
    }
    // Signing out is a lock, which must work while a task runs.
    apply(m_sign_out_button, "sign_out", state.signed_in);
}

QMenu* MainWindow::build_file_context_menu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName("file_context_menu");
    menu->setToolTipsVisible(true);
    for (const std::string_view key_view : context_menu_keys()) {
        // An empty key in the context-menu list stands for a separator.
        if (key_view.empty()) {
            menu->addSeparator();
            continue;
        }
        const QString key = to_qstring(key_view);
        QAction* action = menu->addAction(qtr(key_view));
        action->setObjectName(key);
        action->setToolTip(qtip(key_view));
        const auto button = std::find_if(m_action_buttons.begin(),
                                         m_action_buttons.end(),
                                         [&](const auto& pair) { return pair.second == key; });
        bool enabled = m_session || !needs_sign_in(key_view);
        if (button != m_action_buttons.end()) {
            // An entry that has a matching toolbar button mirrors that button, so it is usable
            // only if the button is both visible and enabled. Entries with no button check sign-in
            // alone.
            enabled = enabled && button->first->isVisibleTo(this) && button->first->isEnabled();
        }
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, [this, key] { trigger_action(key); });
    }
    return menu;
}

void MainWindow::show_file_context_menu(const QPoint& position)
{
    QListWidgetItem* item = m_file_list->itemAt(position);
    if (item == nullptr || is_placeholder(item->text())) {
        return;
    }
    // A right-click on an unselected row makes it the sole selection and refreshes states first.
    // The menu built next then reads button states that reflect this row.
    if (!item->isSelected()) {
        m_file_list->clearSelection();
        item->setSelected(true);
        m_file_list->setCurrentItem(item);
        refresh_action_states();
    }
    // The menu is deleted as soon as exec returns, rather than living on as a child of the window.
    const std::unique_ptr<QMenu> menu(build_file_context_menu());
    // The chosen entry runs through its own connection; a dismissed menu does nothing.
    menu->exec(m_file_list->viewport()->mapToGlobal(position));
}

} // namespace desktop
