/*
 * Gates vault actions on a signed-in session and on runtime checks. require_session and
 * ensure_runtime_safe_for_sensitive_ops abort an operation by throwing core::Error, while
 * require_owner_for shows a notice and returns false. refresh_runtime_guard_state fills the guard
 * and signature state that the safety check and runtime_note_text read, and both refresh it first.
 * apply_zero_knowledge_badge chooses the badge text from the stored posture and controls.
 */
#include "core/errors.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"

#include <QLabel>

namespace desktop {

namespace {

constexpr std::string_view CONTAINER_NOT_MOUNTED =
    "Mount the configured VHD container first. Vault operations stay disabled until the secure "
    "container is attached.";

} // namespace

void MainWindow::require_session()
{
    if (!m_session) {
        throw core::Error(tr_text("please_log_in_first"));
    }
    // Runs before the mount check, so the check sees the container state as just refreshed.
    refresh_active_container();
    if (requires_mounted_container() && !is_vhd_mounted_for_external_open()) {
        throw core::Error(std::string(CONTAINER_NOT_MOUNTED));
    }
}

bool MainWindow::require_owner_for(const QString& title_key)
{
    touch_activity();
    if (m_session) {
        return true;
    }
    // The notice key combines the title with ":signed-out", so each guarded action gets its own
    // key.
    show_notice_once(
        "critical", qtr(to_std(title_key)), qtr("please_log_in_first"), title_key + ":signed-out");
    return false;
}

void MainWindow::ensure_runtime_safe_for_sensitive_ops()
{
    refresh_runtime_guard_state();
    // Outside strict mode, neither a runtime risk nor a bad signature blocks an operation; they
    // only change the note text.
    if (!store::get_enterprise_controls().strict_zero_knowledge_mode) {
        return;
    }
    if (m_runtime_guard_state.has_runtime_risk || !m_config_signature_state.valid) {
        throw core::Error(tr_text("runtime_sensitive_blocked"));
    }
}

void MainWindow::refresh_runtime_guard_state(bool force)
{
    // force goes only to the runtime snapshot; the config signature is verified again on every
    // call.
    m_runtime_guard_state = platform::runtime_guard_snapshot(force);
    try {
        m_config_signature_state = store::verify_config_signature();
    } catch (const std::exception& error) {
        // A signature that cannot be checked cannot vouch for the settings.
        m_config_signature_state = store::ConfigSignatureResult{};
        m_config_signature_state.available = false;
        m_config_signature_state.valid = false;
        m_config_signature_state.reason = error.what();
    }
}

QString MainWindow::runtime_note_text()
{
    refresh_runtime_guard_state();
    // The guarded text needs both conditions: no runtime risk and a valid signature. Either one
    // failing gives the risk text.
    if (!m_runtime_guard_state.has_runtime_risk && m_config_signature_state.valid) {
        return qtr("runtime_guarded");
    }
    return qtr("runtime_risk_detected");
}

void MainWindow::apply_zero_knowledge_badge()
{
    const auto posture = store::get_zero_knowledge_posture();
    const auto controls = store::get_enterprise_controls();
    // Three cases. If the posture is strict, the badge shows strict. If the controls ask for
    // strict mode but the posture is not strict, it shows the strict badge with "off" appended. If
    // neither holds, it shows off with the explanatory tooltip.
    if (posture.strict_zero_knowledge) {
        m_zero_knowledge_badge_label->setText(qtr("strict_zero_badge"));
        m_zero_knowledge_badge_label->setToolTip(qtr("strict_zero_summary"));
    } else if (controls.strict_zero_knowledge_mode) {
        m_zero_knowledge_badge_label->setText(qtr("strict_zero_badge") + QString::fromUtf8(" · ") +
                                              qtr("strict_zero_off"));
        m_zero_knowledge_badge_label->setToolTip(qtr("strict_zero_summary"));
    } else {
        m_zero_knowledge_badge_label->setText(qtr("strict_zero_off"));
        m_zero_knowledge_badge_label->setToolTip(qtr("strict_zero_mode_copy"));
    }
}

} // namespace desktop
