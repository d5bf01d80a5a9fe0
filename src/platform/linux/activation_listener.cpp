#include "platform/linux/activation_listener.h"

#include "platform/linux/activation_socket.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// The longest line the listener reads.
constexpr qsizetype longestMessage = 64;
// How long accepting pauses after the system refused a descriptor for a new connection.
constexpr int acceptPauseMilliseconds = 100;

} // namespace

ActivationListener::ActivationListener(std::function<void()> onActivate)
    : onActivate_(std::move(onActivate)) {}

ActivationListener::~ActivationListener() {
    // Each notifier goes before its descriptor is closed.
    for (Connection& connection : connections_)
        delete connection.notifier;
    connections_.clear();
    if (!listenFd_)
        return;
    delete acceptNotifier_;
    listenFd_.reset();
    // A copy started after this one may have put its own socket at the name by now.
    struct stat st {};
    if (::lstat(path_.constData(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        ::unlink(path_.constData());
}

bool ActivationListener::listen(const QString& path) {
    if (listenFd_)
        return true;
    // Later copies connect by this name, so it has to fit a socket address.
    const QByteArray target = QFile::encodeName(path);
    if (!socketAddress(target))
        return false;
    // The socket is bound inside a new folder of mode 0700 beside the name, made readable and
    // writable by this user only, set listening, and only then renamed onto the name. Nobody
    // else can connect in between, it already accepts when it appears, and a socket left by a
    // copy that crashed is replaced in the same step.
    QByteArray folder = QFile::encodeName(QFileInfo(path).path()) + "/.activate-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return false;
    const QByteArray bound = folder + "/s";
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const std::optional<sockaddr_un> address = socketAddress(bound);
    struct stat st {};
    const bool made =
        fd && address &&
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        ::chmod(bound.constData(), S_IRUSR | S_IWUSR) == 0 && ::listen(fd.get(), SOMAXCONN) == 0 &&
        ::rename(bound.constData(), target.constData()) == 0 &&
        ::lstat(target.constData(), &st) == 0;
    if (!made) {
        fd.reset();
        ::unlink(bound.constData());
    }
    ::rmdir(folder.constData());
    if (!made)
        return false;

    listenFd_ = std::move(fd);
    path_ = target;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    acceptNotifier_ = new QSocketNotifier(listenFd_.get(), QSocketNotifier::Read, this);
    connect(acceptNotifier_, &QSocketNotifier::activated, this, [this] { acceptPending(); });
    resumeAccepting_ = new QTimer(this);
    resumeAccepting_->setSingleShot(true);
    resumeAccepting_->setInterval(acceptPauseMilliseconds);
    connect(resumeAccepting_, &QTimer::timeout, this,
            [this] { acceptNotifier_->setEnabled(true); });
    return true;
}

void ActivationListener::acceptPending() {
    // A bounded batch per wake-up, so that a flood does not hold the event loop; the notifier
    // fires again while connections are waiting.
    for (int accepted = 0; accepted < maximumConnections;) {
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd) {
            ++accepted;
            serve(std::move(fd));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // Out of descriptors (EMFILE, ENFILE) or kernel memory: the connection stays queued
        // and the socket stays readable, so watching it now would spin. The socket is kept;
        // accepting resumes shortly, when idle connections have been closed or whatever held
        // the descriptors has let them go.
        acceptNotifier_->setEnabled(false);
        resumeAccepting_->start();
        return;
    }
}

void ActivationListener::serve(UniqueFd fd) {
    // The oldest connection makes way: a later copy sends its line right after connecting, so
    // only a peer that has kept quiet longer than all the newer ones is lost.
    if (connections_.size() >= static_cast<std::size_t>(maximumConnections))
        drop(connections_.begin());
    auto* notifier = new QSocketNotifier(fd.get(), QSocketNotifier::Read, this);
    connections_.push_back(Connection{std::move(fd), notifier, {}});
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] { readFrom(notifier); });
    QTimer::singleShot(idleLimitMilliseconds, notifier, [this, notifier] {
        if (const auto connection = find(notifier); connection != connections_.end())
            drop(connection);
    });
    // The line is usually here already.
    readFrom(notifier);
}

void ActivationListener::readFrom(QSocketNotifier* notifier) {
    const auto connection = find(notifier);
    if (connection == connections_.end())
        return;
    char buffer[longestMessage + 1];
    const ssize_t got = ::recv(connection->fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        // Closed or failed before a whole line.
        drop(connection);
        return;
    }
    connection->received.append(buffer, got);
    const qsizetype end = connection->received.indexOf('\n');
    if (end < 0) {
        // A peer that sends more than a message without a line end is dropped.
        if (connection->received.size() > longestMessage)
            drop(connection);
        return;
    }
    const bool activate = connection->received.first(end + 1) == activationMessage;
    drop(connection);
    if (activate && onActivate_)
        onActivate_();
}

void ActivationListener::drop(std::vector<Connection>::iterator connection) {
    // This may run inside the notifier's own signal: disabled now, so that it stops watching
    // the descriptor before that is closed and perhaps handed out again, and deleted later.
    connection->notifier->setEnabled(false);
    connection->notifier->deleteLater();
    connection->fd.reset();
    connections_.erase(connection);
}

std::vector<ActivationListener::Connection>::iterator
ActivationListener::find(const QSocketNotifier* notifier) {
    return std::find_if(connections_.begin(), connections_.end(),
                        [notifier](const Connection& c) { return c.notifier == notifier; });
}

} // namespace tallowbay
