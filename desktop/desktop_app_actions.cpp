#include "desktop/desktop_app.h"
#include "desktop/qt_text.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <exception>

namespace desktop {

namespace {

// Keys that stay usable while a background task runs.
bool allowed_while_busy(const QString& key)
{
    return key == "refresh" || key == "panic_lock";
}

} // namespace

void VarudoDedezUzazod::_register_action_handlers()
{
    // Only operations that exist are registered; every other action stays disabled until its
    // area of the desktop registers it here.
    m_action_handlers["refresh"] = [this] { refresh_all(); };
    m_action_handlers["language"] = [this] { edit_language_settings(); };
}

void VarudoDedezUzazod::_trigger_action(const QString& key)
{
    const auto handler = m_action_handlers.find(key);
    if (handler == m_action_handlers.end()) {
        return;
    }
    try {
        handler->second();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        _show_dialog("critical", qtr(to_std(key)), message, key + ":" + message);
    }
}

void VarudoDedezUzazod::_build_menus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName("main_menu_bar");
    for (const MenuLayout& layout : menu_layouts()) {
        QMenu* menu = bar->addMenu(QString());
        menu->setObjectName(to_qstring(layout.title_key));
        menu->setToolTipsVisible(true);
        m_menus.emplace_back(menu, to_qstring(layout.title_key));
        for (const MenuEntry& entry : layout.entries) {
            QAction* action = menu->addAction(to_qstring(entry.fixed_caption));
            const QString key = to_qstring(entry.key);
            action->setObjectName(key);
            connect(action, &QAction::triggered, this, [this, key] { _trigger_action(key); });
            m_menu_actions.emplace_back(action, entry);
        }
    }
}

void VarudoDedezUzazod::_apply_action_visibility()
{
    // Seam: the action registry hides toolbar buttons and menu entries here by policy, feature
    // switches, container state and the runtime guard. Until then everything stays visible.
    _refresh_action_states();
}

void VarudoDedezUzazod::_refresh_action_states()
{
    const bool busy = has_background_task();
    const auto enabled_for = [this, busy](const QString& key) {
        return m_action_handlers.contains(key) && (!busy || allowed_while_busy(key));
    };
    for (const auto& [button, key] : m_action_buttons) {
        if (button->isVisibleTo(this)) {
            button->setEnabled(enabled_for(key));
        }
    }
    for (const auto& [button, key] : m_quick_action_buttons) {
        button->setEnabled(enabled_for(key));
    }
    for (const auto& [action, entry] : m_menu_actions) {
        action->setEnabled(m_action_handlers.contains(to_qstring(entry.key)));
    }
    m_sign_in_button->setEnabled(enabled_for("sign_in"));
    m_recovery_button->setEnabled(enabled_for("recovery"));
}

} // namespace desktop
