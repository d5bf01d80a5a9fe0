/*
 * Answers whether a tray host is present by asking the X server first and the session bus second,
 * so an XEmbed manager that is found spares the D-Bus round trips. The bus is approached only once
 * busKnown has seen a sign of one, and that verdict is kept for the object's lifetime. The rest is
 * asked afresh on each call, so a host that appears later is noticed.
 */
#include "platform/linux/tray_host.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <xcb/xcb.h>

namespace tallowbay {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
// A watcher that does not answer within this time counts as having no host; the look runs on
// the main thread.
constexpr int watcherAnswerMilliseconds = 250;

} // namespace

bool TrayHostProbe::available() {
    return xembedTrayManagerPresent() || statusNotifierHostRegistered();
}

bool TrayHostProbe::busKnown() {
    if (busKnown_ < 0) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        // With no address set and XDG_RUNTIME_DIR at /run/user/1000, the socket looked for is
        // /run/user/1000/bus. An empty variable is ruled out first, as the test would otherwise
        // fall on /bus.
        busKnown_ = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
                    (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")));
    }
    return busKnown_ == 1;
}

bool TrayHostProbe::statusNotifierHostRegistered() {
    if (!busKnown())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* daemon = bus.isConnected() ? bus.interface() : nullptr;
    if (!daemon || !daemon->isServiceRegistered(watcherService).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, watcherAnswerMilliseconds);
    // Get wraps the property in a variant, hence the two unwrapping steps. An error reply, which a
    // timeout also yields, counts as no host.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool TrayHostProbe::xembedTrayManagerPresent() {
    // Only on an X display (Qt's xcb platform); a Wayland session has no XEmbed trays.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    // A null name means DISPLAY: ":0.1" gives screen 1 and so the selection _NET_SYSTEM_TRAY_S1.
    // Zero is the parser's failure result.
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    // The 1 asks for an existing atom only, so looking never creates the name on the server.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, name.size(), name.constData()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) // nobody ever made the selection's name: no manager
        return false;
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool present = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return present;
}

} // namespace tallowbay
