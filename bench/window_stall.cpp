// Measures the longest stall of the window's event loop while a large file is encrypted in the
// background. Target: no stall above 50 ms for a 1 GiB file.
//
//   tarnwick_window_stall [MiB]      (default 1024; runs offscreen in a temporary data folder)

#include "desktop/window/main_window.h"
#include "engine/encryption.h"
#include "store/accounts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Number of 1 MiB blocks to write; the default of 1024 gives the 1 GiB target size. strtol
    // yields 0 for text that is not a number, which makes an empty file.
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder's path.
    char pattern[] = "/tmp/tarnwick-stall-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    ::setenv("SECURE_DB_PATH", (root / "data" / "secure_terminal.db").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    fs::create_directories(root / "data");

    QApplication app(argc, argv);
    store::create_user("bench", "Bench-Password-1");
    desktop::MainWindow window({"tarnwick"});
    window.begin_session(store::authenticate_user("bench", "Bench-Password-1"));

    const fs::path file = root / "large.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // A 1 MiB block written mib times. Its first byte is set to the low 8 bits of the index,
        // so consecutive blocks differ.
        std::vector<char> block(1 << 20, 'x');
        for (long i = 0; i < mib; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    QElapsedTimer clock;
    qint64 last_tick = 0;
    qint64 longest_stall = 0;
    QTimer ticker;
    // Ticks every 5 ms; a stall is the gap between two ticks. An idle loop reads about 5 ms, and a
    // 60 ms gap means the loop was blocked for roughly that long.
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_stall = std::max(longest_stall, now - last_tick);
        last_tick = now;
    });

    // A separate session captured by reference for the worker lambda. It lives until main returns,
    // past the end of the run.
    const store::UserSession session = store::authenticate_user("bench", "Bench-Password-1");

    // The window's start-up refresh runs from the event loop shortly after construction; it is
    // measured on its own so that the encryption figure shows only the background work.
    clock.start();
    ticker.start();
    {
        QEventLoop settle;
        // Runs the event loop for 1.5 s so the start-up refresh happens here. Its stall is
        // recorded apart, and the counters are then reset.
        QTimer::singleShot(1500, &settle, &QEventLoop::quit);
        settle.exec();
    }
    const qint64 startup_stall = longest_stall;
    longest_stall = 0;
    // Restarts the tick baseline, so the gap before the encryption starts is not counted as a
    // stall.
    last_tick = clock.elapsed();
    bool done = false;
    QElapsedTimer total;
    total.start();
    // The work lambda runs on the runner's worker. The success and error callbacks both set done
    // and quit the application loop.
    window.runner().run(
        "Encrypting large.bin...",
        [&file, &session]() -> QVariant { return engine::encrypt_file(file, "Bench-Vault-1", session); },
        [&](const QVariant&) {
            done = true;
            QApplication::quit();
        },
        [&](const QString& message) {
            std::fprintf(stderr, "encryption failed: %s\n", message.toUtf8().constData());
            done = true;
            QApplication::quit();
        });
    // Entering exec only while the job is unfinished avoids waiting forever on a quit that has
    // already happened.
    if (!done) {
        QApplication::exec();
    }
    ticker.stop();
    std::printf("start-up refresh: longest stall %lld ms\n", static_cast<long long>(startup_stall));
    std::printf("encrypted %ld MiB in %.1f s; longest event-loop stall %lld ms (target <= 50 ms)\n",
                mib,
                static_cast<double>(total.elapsed()) / 1000.0,
                static_cast<long long>(longest_stall));
    std::error_code ec;
    // Owner read, write and execute are added to the folder and everything below it first, so
    // remove_all is not stopped by restrictive modes left by the run.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
    // Exit status 2 when the stall exceeds the 50 ms target.
    return longest_stall <= 50 ? 0 : 2;
}
