#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <sys/types.h>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace tallowbay {

// The running agent's end of the activation socket: a Unix stream socket at a path, private to
// this user, on which each connection delivers one line; "activate\n" runs onActivate on the
// thread that owns the listener (the main thread).
//
// The accept loop is its own, over a listening socket watched by a QSocketNotifier, rather
// than QLocalServer: QLocalServer closes itself and removes its socket file when an accept
// fails, which a flood of connections forces by exhausting the process's descriptors, and
// nothing would re-create the socket afterwards (re-listening needs a descriptor too). Here an
// accept failure only pauses accepting for a moment; the socket and its file stay, and waiting
// connections are accepted once descriptors are free again. Idle peers cannot build up either:
// each connection is closed when its line has not arrived within idleLimitMilliseconds, and at
// most maximumConnections are kept open, the oldest making way for a new one.
class ActivationListener final : public QObject {
public:
    static constexpr int idleLimitMilliseconds = 2000;
    static constexpr int maximumConnections = 16;

    explicit ActivationListener(std::function<void()> onActivate);
    // Closes every connection and the socket, and removes the socket file if it is still the
    // one this listener made.
    ~ActivationListener() override;
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

    // Creates the socket at path, replacing what is there (a socket left by a copy that
    // crashed), and starts accepting. False when the socket cannot be set up.
    bool listen(const QString& path);
    bool isListening() const { return listenFd_.valid(); }

private:
    struct Connection {
        UniqueFd fd;
        QSocketNotifier* notifier = nullptr;
        QByteArray received;
    };

    void acceptPending();
    void serve(UniqueFd fd);
    void readFrom(QSocketNotifier* notifier);
    void drop(std::vector<Connection>::iterator connection);
    std::vector<Connection>::iterator find(const QSocketNotifier* notifier);

    std::function<void()> onActivate_;
    UniqueFd listenFd_;
    QByteArray path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    QSocketNotifier* acceptNotifier_ = nullptr;
    QTimer* resumeAccepting_ = nullptr;
    // In order of acceptance, oldest first.
    std::vector<Connection> connections_;
};

} // namespace tallowbay
