/*
 * Checks that one running instance owns a data folder, that a later start for the same folder
 * hands its arguments to that owner over a local socket, and that the owner keeps them until
 * deliver_waiting is called. After that call, each hand-over is emitted as arguments_received as
 * soon as it arrives. Because hand_over blocks until the owner answers, the later start runs on a
 * worker thread while the test thread spins the Qt event loop, which is where the owner's server
 * reads and replies.
 */
#include "desktop/window/single_instance.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalSocket>

#include <future>

namespace {

class SingleInstanceTest : public tests::WindowTest
{
protected:
    // The later start blocks while it talks; the running one answers from this thread's loop.
    static bool hand_over_from_another_thread(const desktop::SingleInstance& later,
                                              const QStringList& arguments)
    {
        // Without processEvents on this thread the owner's server never reads the request, so the
        // blocked sender could only end on its timeout.
        auto sent = std::async(std::launch::async, [&] { return later.hand_over(arguments, 3000); });
        while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            QCoreApplication::processEvents();
        }
        return sent.get();
    }
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsRequestToTheRunningOne)
{
    desktop::SingleInstance running(data_dir());
    ASSERT_TRUE(running.acquire());
    std::vector<QStringList> received;
    QObject::connect(&running,
                     &desktop::SingleInstance::arguments_received,
                     [&](const QStringList& arguments) { received.push_back(arguments); });

    desktop::SingleInstance later(data_dir());
    EXPECT_FALSE(later.acquire()) << "one window per data folder";
    // A path containing a space must arrive as one unsplit argument.
    ASSERT_TRUE(hand_over_from_another_thread(later, {"--open", "/home/o/a b.txt"}));
    EXPECT_TRUE(received.empty()) << "held until the window is ready";
    running.deliver_waiting();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (QStringList{"--open", "/home/o/a b.txt"}));

    ASSERT_TRUE(hand_over_from_another_thread(later, {}));
    ASSERT_EQ(received.size(), 2u) << "once ready, a start is delivered as it arrives";
    EXPECT_TRUE(received[1].isEmpty());
}

TEST_F(SingleInstanceTest, TheFolderIsFreeAgainOnceTheRunningOneEnds)
{
    {
        desktop::SingleInstance running(data_dir());
        ASSERT_TRUE(running.acquire());
    }
    desktop::SingleInstance next(data_dir());
    EXPECT_TRUE(next.acquire());

    desktop::SingleInstance elsewhere(root() / "other-data");
    std::filesystem::create_directories(root() / "other-data");
    EXPECT_TRUE(elsewhere.acquire()) << "another data folder is another owner's window";
}

TEST_F(SingleInstanceTest, AMalformedMessageIsNotAcknowledgedOrDelivered)
{
    desktop::SingleInstance running(data_dir());
    ASSERT_TRUE(running.acquire());
    // Delivery is opened before the message is sent, so a zero count below means the message was
    // refused, not held back.
    running.deliver_waiting();
    int delivered = 0;
    QObject::connect(&running, &desktop::SingleInstance::arguments_received, [&] { ++delivered; });

    auto reply = std::async(std::launch::async, [name = desktop::SingleInstance::server_name(data_dir())] {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(3000)) {
            return QByteArray("no connection");
        }
        socket.write("{\"not\": \"a list\"}\n");
        socket.waitForBytesWritten(3000);
        // An empty read after this short wait means the owner sent no acknowledgement.
        socket.waitForReadyRead(500);
        return socket.readAll();
    });
    while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(reply.get(), QByteArray());
    EXPECT_EQ(delivered, 0);
}

} // namespace
