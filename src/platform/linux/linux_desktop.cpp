/*
 * Gives the agent its Linux desktop actions through Qt widgets, a per-user activation socket and
 * an XDG autostart entry. The sending side, activate, and the receiving side, listenForActivation,
 * both take the socket path from activationName, so a later copy reaches the running one only when
 * both derive the same path. Login-item state is not cached: the autostart file itself is the
 * record, and status, registration and removal all go through autostartPath. Registration and
 * removal report failure by throwing PlatformError, while the activation and dialog methods return
 * a value or simply give up.
 */
#include "platform/linux/linux_desktop.h"

#include "platform/bundle.h"
#include "platform/file_system.h"
#include "platform/linux/activation_listener.h"
#include "platform/linux/activation_socket.h"
#include "platform/linux/runtime_folder.h"
#include "platform/platform_error.h"
#include "platform/platform_log.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QWidget>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// How long a later copy tries to deliver its activation while nobody listens.
constexpr std::chrono::milliseconds activationBudget(1000);

} // namespace

// A non-empty activationName replaces the derived socket path; an empty one selects the path built
// from the identifier and user id. An empty terminate function is accepted and makes
// requestTerminate do nothing.
LinuxDesktop::LinuxDesktop(QString identifier, std::function<void()> terminate,
                           QString activationName)
    : bundleIdentifier_(std::move(identifier)), terminate_(std::move(terminate)),
      activationName_(std::move(activationName)) {}

LinuxDesktop::~LinuxDesktop() = default;

std::optional<QString> LinuxDesktop::activationNameFor(const QString& identifier) {
    const std::optional<QString> folder = userRuntimeFolder(identifier);
    if (!folder)
        return std::nullopt;
    // For identifier "org.example.app" and user id 1000 the socket is named
    // "org.example.app.1000.activate" inside the runtime folder.
    return joinPath(*folder, identifier + QStringLiteral(".") + QString::number(::getuid()) +
                                 QStringLiteral(".activate"));
}

std::optional<QString> LinuxDesktop::activationName() const {
    // Looked up on each use, so the folder is judged as it is when the socket is needed.
    if (!activationName_.isEmpty())
        return activationName_;
    return activationNameFor(bundleIdentifier_);
}

void LinuxDesktop::showAlert(const QString& informativeText) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Tallowbay"));
    box.setText(QStringLiteral("Tallowbay"));
    box.setInformativeText(informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// Blocks in a nested event loop until the dialog closes. Cancelling, or anything but exactly one
// non-empty path, gives nullopt.
std::optional<QString> LinuxDesktop::chooseFile(const QString& title, bool showHiddenFiles) {
    QFileDialog dialog(nullptr, title, QDir::homePath());
    dialog.setObjectName(QStringLiteral("chooseFileDialog"));
    // Set ahead of the other properties, because Qt wants this option chosen before the dialog is
    // configured.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile); // one file; folders are only walked through
    if (showHiddenFiles)
        dialog.setFilter(dialog.filter() | QDir::Hidden);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.size() != 1 || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

bool LinuxDesktop::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void LinuxDesktop::requestTerminate() {
    if (terminate_)
        terminate_();
}

void LinuxDesktop::activate(qint64) {
    const std::optional<QString> name = activationName();
    if (!name) {
        qCInfo(platformLog) << "the running copy is not brought forward: there is no private "
                               "activation socket";
        return;
    }
    // A copy that starts together with the running one may get here before that one listens;
    // the delivery tries again for a moment. Past that, there is nobody to activate.
    deliverActivation(QFile::encodeName(*name), activationBudget);
}

bool LinuxDesktop::listenForActivation(std::function<void()> onActivate) {
    // The first listener is kept: a later call drops its own callback and only reports whether
    // that listener is listening. A call that found no socket path stores no listener, so it can
    // be repeated.
    if (listener_)
        return listener_->isListening();
    const std::optional<QString> name = activationName();
    if (!name)
        return false;
    listener_ = std::make_unique<ActivationListener>(std::move(onActivate));
    return listener_->listen(*name);
}

void LinuxDesktop::raiseVisibleWindows() {
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        // Widgets kept off screen (the holder of the menu's key equivalents) stay put.
        if (!window->isVisible() || window->testAttribute(Qt::WA_DontShowOnScreen) ||
            window->windowType() == Qt::Popup)
            continue;
        // Raising alone does not restore a minimized window, which Qt still counts as visible.
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
    }
}

QString LinuxDesktop::autostartPath() const {
    return joinPath(homeDirectory(), QStringLiteral(".config/autostart/") + bundleIdentifier_ +
                                         QStringLiteral(".desktop"));
}

// Only the existence of the entry counts; its contents are not read. Outside a bundle the answer
// is notFound even if an entry exists.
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
    // The backslash is escaped first; done later, it would double the backslashes put before the
    // other characters. A folder named a$b is written as a\$b.
    QString exec = joinPath(*bundle, QStringLiteral("Contents/MacOS/Tallowbay"));
    // Desktop Entry quoting: the whole path in double quotes, with \ " ` $ escaped.
    for (const char* c : {"\\", "\"", "`", "$"})
        exec.replace(QLatin1String(c), QStringLiteral("\\") + QLatin1String(c));
    // QSaveFile writes to a temporary file and replaces the entry on commit, so a failure leaves
    // an earlier entry intact.
    QSaveFile file(autostartPath());
    if (!file.open(QIODevice::WriteOnly))
        throw PlatformError(file.errorString().toStdString());
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Tallowbay\n"
                              "Exec=\"%1\"\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n")
                   .arg(exec)
                   .toUtf8());
    // A failed write also surfaces here, since QSaveFile remembers it and refuses to commit.
    if (!file.commit())
        throw PlatformError(file.errorString().toStdString());
}

// An entry that is already absent counts as success, so repeated calls do no harm.
void LinuxDesktop::unregisterLoginItem() {
    QFile file(autostartPath());
    if (file.exists() && !file.remove())
        throw PlatformError(file.errorString().toStdString());
}

} // namespace tallowbay
