#pragma once

// One window per data folder. Two windows on one folder would each relock, wipe and renumber the
// same open copies and versions; a second start hands its request to the running window instead.

#include <QObject>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <vector>

class QLocalServer;
class QLockFile;

namespace desktop {

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    /// The lock and the hand-off endpoint live in `data_dir`, a folder only the owner can enter.
    explicit SingleInstance(std::filesystem::path data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// True when this process now owns the data folder and listens for later starts; false when
    /// a running window holds it.
    [[nodiscard]] bool acquire();

    /// Gives `arguments` to the running window, which raises itself and runs them. True once the
    /// running window acknowledged; false when none answered within `timeout_ms`.
    [[nodiscard]] bool hand_over(const QStringList& arguments, int timeout_ms = 5000) const;

    /// Hand-offs that arrived before anyone listened to `arguments_received` are delivered now.
    void deliver_waiting();

    /// The endpoint's name for `data_dir` (a socket inside the folder when its path is short
    /// enough for a socket address, else a name derived from it in the runtime folder).
    static QString server_name(const std::filesystem::path& data_dir);

signals:
    /// Another start's arguments (without the program name).
    void arguments_received(const QStringList& arguments);

private:
    void accept_connection();

    std::filesystem::path m_data_dir;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    std::vector<QStringList> m_waiting;
    bool m_delivering = false;
};

} // namespace desktop
