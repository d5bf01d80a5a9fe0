/*
 * Stands in for the desktop: requests are noted in public fields, and answers come from fields the
 * test sets beforehand.
 */
#include "support/fake_desktop.h"

#include "platform/platform_error.h"

namespace tallowbay::test {

void FakeDesktop::showAlert(const QString& informativeText) {
    alerts.append(informativeText);
    // The alert is recorded first, so the hook already finds it in the list.
    if (onAlert)
        onAlert();
}

std::optional<QString> FakeDesktop::chooseFile(const QString& title, bool showHiddenFiles) {
    fileDialogs.append({title, showHiddenFiles});
    return chosenFile;
}

bool FakeDesktop::openUrl(const QUrl& url) {
    openedUrls.append(url);
    return true;
}

void FakeDesktop::requestTerminate() {
    ++terminateRequests;
    // Counted before the hook runs, as with alerts.
    if (onTerminate)
        onTerminate();
}

void FakeDesktop::activate(qint64 pid) {
    activated.append(pid);
}

void FakeDesktop::raiseOpenWindows() {
    ++raiseRequests;
}

bool FakeDesktop::trayHostAvailable() {
    return trayHost;
}

Desktop::LoginItemStatus FakeDesktop::loginItemStatus() {
    return loginStatus;
}

void FakeDesktop::registerLoginItem() {
    ++registerCalls;
    // A refused call still counts, but leaves loginStatus as it was. On success loginItemStatus()
    // reports the new state from then on.
    if (loginCallsFail)
        throw PlatformError("login item refused");
    loginStatus = LoginItemStatus::enabled;
}

void FakeDesktop::unregisterLoginItem() {
    ++unregisterCalls;
    if (loginCallsFail)
        throw PlatformError("login item refused");
    loginStatus = LoginItemStatus::notRegistered;
}

} // namespace tallowbay::test
