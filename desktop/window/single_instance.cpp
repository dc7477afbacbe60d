#include "desktop/window/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace desktop {

namespace {

// A socket address holds about 107 bytes; longer folder paths get a derived name elsewhere.
constexpr qsizetype MAX_SOCKET_PATH = 100;
// A start's arguments are a few paths; anything far longer is not a start talking.
constexpr qint64 MAX_MESSAGE_BYTES = 256 * 1024;
constexpr int RETRY_PAUSE_MS = 100;
const QByteArray ACKNOWLEDGED = "ok\n";

QString path_text(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Only this user's own starts may hand requests over; the folder's mode keeps others out, and the
// peer's credentials say so again where the system reports them.
bool peer_is_this_user(const QLocalSocket& socket)
{
#ifdef SO_PEERCRED
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(
            static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == getuid();
#else
    static_cast<void>(socket);
    return true;
#endif
}

std::optional<QStringList> parse_message(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        return std::nullopt;
    }
    QStringList arguments;
    for (const QJsonValue& value : document.array()) {
        if (!value.isString()) {
            return std::nullopt;
        }
        arguments.push_back(value.toString());
    }
    return arguments;
}

} // namespace

SingleInstance::SingleInstance(std::filesystem::path data_dir, QObject* parent)
    : QObject(parent)
    , m_data_dir(std::move(data_dir))
{}

SingleInstance::~SingleInstance()
{
    if (m_server != nullptr) {
        m_server->close();
    }
}

QString SingleInstance::server_name(const std::filesystem::path& data_dir)
{
    const QString inside = path_text(data_dir / "instance.socket");
    if (inside.toUtf8().size() <= MAX_SOCKET_PATH) {
        return inside;
    }
    const QByteArray digest =
        QCryptographicHash::hash(path_text(data_dir).toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    return folder + "/tarnwick-" + QString::fromLatin1(digest);
}

bool SingleInstance::acquire()
{
    m_lock = std::make_unique<QLockFile>(path_text(m_data_dir / "instance.lock"));
    // A lock is stale only when its process is gone: a window may stay open for days.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        return false;
    }
    const QString name = server_name(m_data_dir);
    // The lock is ours, so a socket left at that name belongs to a run that ended.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept_connection);
    // Without the endpoint this window still runs; later starts then report that nobody answered.
    static_cast<void>(m_server->listen(name));
    return true;
}

void SingleInstance::accept_connection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peer_is_this_user(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > MAX_MESSAGE_BYTES) {
                    socket->abort();
                }
                return;
            }
            const std::optional<QStringList> arguments = parse_message(socket->readLine(MAX_MESSAGE_BYTES));
            if (!arguments) {
                socket->abort();
                return;
            }
            socket->write(ACKNOWLEDGED);
            socket->flush();
            m_waiting.push_back(*arguments);
            if (m_delivering) {
                deliver_waiting();
            }
        });
    }
}

void SingleInstance::deliver_waiting()
{
    m_delivering = true;
    std::vector<QStringList> waiting;
    waiting.swap(m_waiting);
    for (const QStringList& arguments : waiting) {
        emit arguments_received(arguments);
    }
}

bool SingleInstance::hand_over(const QStringList& arguments, int timeout_ms) const
{
    QJsonArray array;
    for (const QString& argument : arguments) {
        array.push_back(argument);
    }
    const QByteArray message = QJsonDocument(array).toJson(QJsonDocument::Compact) + "\n";
    const QString name = server_name(m_data_dir);
    const QDeadlineTimer deadline(timeout_ms);
    // The running window may still be starting; it listens from its first moments on.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write(message);
            if (socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
                QByteArray reply;
                while (!reply.endsWith('\n') &&
                       socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                    reply += socket.readAll();
                }
                if (reply == ACKNOWLEDGED) {
                    return true;
                }
            }
        }
        QThread::msleep(RETRY_PAUSE_MS);
    }
    return false;
}

} // namespace desktop
