#include "core/errors.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/batch_keys.h"
#include "secrets/secret_store.h"
#include "store/config.h"
#include "store/settings.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QTime>
#include <QTimer>

#include <exception>

namespace desktop {

bool MainWindow::feature_switch_on(const QString& key, const QString& default_value) const
{
    const auto controls = store::get_enterprise_controls();
    return feature_allowed(store::get_config(to_std(key)),
                           controls.strict_zero_knowledge_mode,
                           store::get_app_mode() == store::AppMode::production,
                           to_std(default_value));
}

void MainWindow::ensure_feature_allowed(const QString& key, const QString& title_key) const
{
    static_cast<void>(title_key); // the caller titles the notice; the message is the same
    if (!feature_switch_on(key)) {
        throw core::Error(tr_text("feature_blocked_by_policy"));
    }
}

void MainWindow::advance_session_generation()
{
    ++m_session_generation;
}

bool MainWindow::session_is_current(quint64 generation) const
{
    return generation == m_session_generation;
}

void MainWindow::begin_session(store::UserSession session)
{
    advance_session_generation();
    m_session = std::move(session);
    m_signed_in_since = QTime::currentTime().toString("HH:mm");
    touch_activity();
    apply_auth_card_state();
    refresh_action_states();
}

void MainWindow::end_session()
{
    // The batch masters open every file the session's passwords opened; none outlives it.
    engine::forget_batch_masters();
    if (!m_session) {
        return;
    }
    advance_session_generation();
    m_session.reset();
    m_jobs_have_rows = false;
    // What the last session's password revealed is not for the next one.
    m_sealed_fields.clear();
    m_file_info_cache.clear();
    apply_auth_card_state();
    // The way back in is where the owner looks next.
    scroll_page_to(m_auth_card);
}

void MainWindow::drop_pending_verification()
{
    m_pending_login_code.clear();
    m_pending_delete_code.clear();
    m_pending_login_expiry = 0;
    m_pending_delete_expiry = 0;
    m_pending_login_session.reset();
}

} // namespace desktop
