// Measures the window thread's work for a large vault: a full refresh of a vault list of many
// tracked files (its longest single stall, as the files are checked on a worker), and the filter
// answering one keystroke. Targets: no single stall above 100 ms for the refresh, under 30 ms per
// keystroke, at 10,000 files.
//
//   tarnwick_vault_refresh [files [rounds]]   (defaults 10000 and 3; runs offscreen in a temporary
//                                             data folder)
//
// Run it where a secret store answers (a desktop session's keyring, or the test suite's fake
// secret-tool first on PATH): without one, every settings read asks the store again and the
// figure measures process start-up rather than the window.

#include "desktop/window/main_window.h"
#include "store/accounts.h"
#include "store/catalogue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    const long rounds = argc > 2 ? std::max(1L, std::strtol(argv[2], nullptr, 10)) : 3;
    char pattern[] = "/tmp/tarnwick-refresh-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    ::setenv("SECURE_DB_PATH", (root / "data" / "secure_terminal.db").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    fs::create_directories(root / "data");
    fs::create_directories(root / "files");

    QApplication app(argc, argv);
    store::create_user("bench", "Bench-Password-1");
    for (long i = 0; i < count; ++i) {
        const fs::path file = root / "files" / ("file-" + std::to_string(i) + ".txt");
        std::ofstream(file) << i;
        store::upsert_tracked_file(file.string(), {});
    }
    desktop::MainWindow window({"tarnwick"});
    window.begin_session(store::authenticate_user("bench", "Bench-Password-1"));

    QElapsedTimer clock;
    qint64 worst_refresh = 0;
    for (long round = 0; round < rounds; ++round) {
        // The refresh itself, then each turn of the event loop until the list checked on the
        // worker is shown: the longest of these is how long the window stood still.
        clock.start();
        window.perform_refresh_all();
        worst_refresh = std::max(worst_refresh, clock.elapsed());
        while (window.file_list_scan_pending()) {
            clock.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            worst_refresh = std::max(worst_refresh, clock.elapsed());
        }
    }
    // Where a full refresh spends its time, step by step, so a regression points at its cause.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"file list (all on this thread)", [&] { window.refresh_file_list(true); }},
        {"action visibility", [&] { window.apply_action_visibility(); }},
        {"dashboard", [&] { window.refresh_dashboard(false); }},
        {"jobs view", [&] { window.refresh_jobs_view(); }},
        {"file info", [&] { window.refresh_file_info(); }},
        {"audit", [&] { window.refresh_audit(); }},
        {"management summary", [&] { window.refresh_management_summary(); }},
    };
    for (const auto& [name, run] : steps) {
        clock.start();
        run();
        std::printf("  %-32s %6lld ms\n", name, static_cast<long long>(clock.elapsed()));
    }
    auto* filter = window.findChild<QLineEdit*>("filter_line_edit");
    qint64 worst_key = 0;
    const std::string typed = "file-99";
    for (std::size_t i = 1; i <= typed.size(); ++i) {
        clock.start();
        filter->setText(QString::fromStdString(typed.substr(0, i)));
        worst_key = std::max(worst_key, clock.elapsed());
    }
    clock.start();
    filter->clear();
    worst_key = std::max(worst_key, clock.elapsed());

    std::printf("%ld tracked files: full refresh %lld ms at worst (target <= 100 ms), "
                "filter keystroke %lld ms at worst (target < 30 ms)\n",
                count,
                static_cast<long long>(worst_refresh),
                static_cast<long long>(worst_key));
    std::error_code ec;
    fs::remove_all(root, ec);
    return worst_refresh <= 100 && worst_key < 30 ? 0 : 2;
}
