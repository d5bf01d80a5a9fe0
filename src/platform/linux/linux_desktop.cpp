#include "platform/linux/linux_desktop.h"

#include "core/constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "core/update_error.h"
#include "platform/bundle.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>

namespace tallowbay {

LinuxDesktop::LinuxDesktop(std::function<void()> terminate) : terminate_(std::move(terminate)) {}

void LinuxDesktop::showAlert(const QString& informativeText) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Tallowbay"));
    box.setText(QStringLiteral("Tallowbay"));
    box.setInformativeText(informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

bool LinuxDesktop::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

void LinuxDesktop::requestTerminate() {
    if (terminate_)
        terminate_();
}

void LinuxDesktop::activate(qint64) {
    throw PlatformError("activating another running copy is not available yet");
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
