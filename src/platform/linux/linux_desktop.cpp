#include "platform/linux/linux_desktop.h"

#include "core/constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "core/update_error.h"
#include "platform/bundle.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QSaveFile>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// The one message of the activation protocol, and the longest line the listener reads.
constexpr char activationMessage[] = "activate\n";
constexpr qint64 longestMessage = 64;
constexpr int activationTimeoutMilliseconds = 1000;

// A runtime directory counts only when it is a directory of this user that nobody else can
// enter; otherwise the socket goes to the temporary directory.
bool isPrivateDirectory(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

} // namespace

LinuxDesktop::LinuxDesktop(std::function<void()> terminate, QString activationName)
    : terminate_(std::move(terminate)), activationName_(std::move(activationName)) {}

LinuxDesktop::~LinuxDesktop() {
    delete server_;
}

QString LinuxDesktop::defaultActivationName() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString folder = isPrivateDirectory(runtime) ? runtime : QDir::tempPath();
    return joinPath(folder, QString::fromUtf8(bundleIdentifier) + QStringLiteral(".") +
                                QString::number(::getuid()) + QStringLiteral(".activate"));
}

void LinuxDesktop::showAlert(const QString& informativeText) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Tallowbay"));
    box.setText(QStringLiteral("Tallowbay"));
    box.setInformativeText(informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

bool LinuxDesktop::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void LinuxDesktop::requestTerminate() {
    if (terminate_)
        terminate_();
}

void LinuxDesktop::activate(qint64) {
    // A blocking exchange of a few bytes over a local socket: it does not spin an event loop,
    // and the kernel completes the connection even before the other copy reads.
    QLocalSocket socket;
    socket.connectToServer(activationName_, QIODevice::WriteOnly);
    if (!socket.waitForConnected(activationTimeoutMilliseconds))
        return;
    socket.write(activationMessage, static_cast<qint64>(sizeof activationMessage - 1));
    socket.waitForBytesWritten(activationTimeoutMilliseconds);
    socket.disconnectFromServer();
}

bool LinuxDesktop::listenForActivation(std::function<void()> onActivate) {
    if (server_)
        return server_->isListening();
    server_ = new QLocalServer;
    // Only this user may connect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // This copy is the only one running, so a socket left at the name is stale (a copy that
    // crashed); without removing it, listening would fail.
    QLocalServer::removeServer(activationName_);
    if (!server_->listen(activationName_))
        return false;
    QObject::connect(server_, &QLocalServer::newConnection, server_, [this, onActivate] {
        while (QLocalSocket* connection = server_->nextPendingConnection()) {
            QObject::connect(connection, &QLocalSocket::disconnected, connection,
                             &QObject::deleteLater);
            const auto readMessage = [connection, onActivate] {
                if (!connection->canReadLine()) {
                    // A peer that sends more than a message without a line end is dropped.
                    if (connection->bytesAvailable() > longestMessage)
                        connection->abort();
                    return;
                }
                const QByteArray line = connection->readLine(longestMessage);
                connection->disconnectFromServer();
                if (line == activationMessage && onActivate)
                    onActivate();
            };
            QObject::connect(connection, &QLocalSocket::readyRead, connection, readMessage);
            if (connection->bytesAvailable() > 0)
                readMessage();
        }
    });
    return true;
}

void LinuxDesktop::raiseVisibleWindows() {
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        // Widgets kept off screen (the holder of the menu's key equivalents) stay put.
        if (!window->isVisible() || window->testAttribute(Qt::WA_DontShowOnScreen) ||
            window->windowType() == Qt::Popup)
            continue;
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
    }
}

QString LinuxDesktop::autostartPath() {
    return joinPath(homeDirectory(), QStringLiteral(".config/autostart/") +
                                         QString::fromUtf8(bundleIdentifier) +
                                         QStringLiteral(".desktop"));
}

Desktop::LoginItemStatus LinuxDesktop::loginItemStatus() {
    if (!mainBundlePath())
        return LoginItemStatus::notFound;
    return QFileInfo::exists(autostartPath()) ? LoginItemStatus::enabled
                                              : LoginItemStatus::notRegistered;
}

void LinuxDesktop::registerLoginItem() {
    const auto bundle = mainBundlePath();
    if (!bundle)
        throw PlatformError("the running program is not inside an application bundle");
    makeDirectories(QFileInfo(autostartPath()).path());
    QString exec = joinPath(*bundle, QStringLiteral("Contents/MacOS/Tallowbay"));
    // Desktop Entry quoting: the whole path in double quotes, with \ " ` $ escaped.
    for (const char* c : {"\\", "\"", "`", "$"})
        exec.replace(QLatin1String(c), QStringLiteral("\\") + QLatin1String(c));
    QSaveFile file(autostartPath());
    if (!file.open(QIODevice::WriteOnly))
        throw PlatformError(file.errorString().toStdString());
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Tallowbay\n"
                              "Exec=\"%1\"\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n")
                   .arg(exec)
                   .toUtf8());
    if (!file.commit())
        throw PlatformError(file.errorString().toStdString());
}

void LinuxDesktop::unregisterLoginItem() {
    QFile file(autostartPath());
    if (file.exists() && !file.remove())
        throw PlatformError(file.errorString().toStdString());
}

} // namespace tallowbay
