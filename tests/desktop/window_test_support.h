#pragma once

#include "core/clock.h"
#include "core/environment.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/catalogue.h"
#include "desktop/window/main_window.h"
#include "platform/runtime_guard.h"
#include "store/config.h"
#include "store/settings.h"
#include "tests/support/temp_data_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tests {

/// Runs the event loop until `condition` holds or `timeout_ms` pass; true when it held. Waits by
/// turning the event loop in short slices, never by sleeping.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeout_ms) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

/// A full refresh as its timer runs it, until the vault list checked on a worker is shown.
inline bool refresh_everything(desktop::MainWindow& window)
{
    window.perform_refresh_all();
    return wait_until([&window] { return !window.file_list_scan_pending(); }, 20000);
}

/// A fresh data folder, a language of English, no queued dialog answers and dialogs that never
/// block; the window is built on first use.
class WindowTest : public DataDirTest
{
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        // The production minimum (256 MiB of Argon2id a file) would make every encryption of a
        // test cost a second; the tests that check the policy set it themselves.
        use_small_kdf_policy();
        desktop::MessageBox::reset();
        desktop::MessageBox::set_unattended(true);
        platform::detail::forget_cached_runtime_snapshot();
        desktop::set_current_language("en");
        // A master an earlier test kept would spare this one the derivations it expects.
        engine::forget_batch_masters();
    }

    void TearDown() override
    {
        m_window.reset();
        core::set_clock_for_testing({});
        core::set_resource_dir_for_testing({});
        desktop::MessageBox::reset();
        platform::detail::forget_cached_runtime_snapshot();
        desktop::set_current_language("en");
        DataDirTest::TearDown();
    }

    desktop::MainWindow& window(const QStringList& arguments = {"tarnwick"})
    {
        if (!m_window) {
            // Tests of the window itself start past first-run setup; setup tests turn this off.
            if (m_skip_first_run_setup) {
                store::set_config("onboarding_seen", "1");
            }
            m_window = std::make_unique<desktop::MainWindow>(arguments);
        }
        return *m_window;
    }

    /// Replaces the clock with one the test moves by hand; returns the starting time.
    core::Clock::time_point use_manual_clock()
    {
        m_now = core::Clock::time_point{} + std::chrono::hours(24 * 365 * 55);
        core::set_clock_for_testing([this] { return m_now; });
        return m_now;
    }
    void advance_clock(std::chrono::milliseconds step) { m_now += step; }

    std::unique_ptr<desktop::MainWindow> m_window;
    bool m_skip_first_run_setup = true;

private:
    core::Clock::time_point m_now{};
};

} // namespace tests
