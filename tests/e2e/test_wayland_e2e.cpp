// The real agent as a native Wayland client, under a headless Wayland compositor (sway, with its
// headless backend and pixman renderer), run as an unprivileged user since sway refuses root:
// its windows are Wayland surfaces with their titles, its tray menu is exported over
// StatusNotifierItem and dbusmenu just as under X11, and without a StatusNotifierItem watcher
// its status window comes. The session bus is a private one that every user may join; the
// watcher is a small stand-in of this test on it.
#include "support/agent_process_sandbox.h"
#include "support/temp_home.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay::test;

namespace {

const QString userName = QStringLiteral("tallowbay-wayland");
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString settingsTitle = QStringLiteral("Tallowbay · 语音与工具设置");

// The unprivileged user the compositor and the agent run as, made with useradd when missing.
std::optional<passwd> testUser(QString* why) {
    if (const passwd* found = ::getpwnam(userName.toUtf8().constData()))
        return *found;
    QProcess add;
    add.start(QStringLiteral("useradd"),
              {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
               QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"),
               QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), userName});
    add.waitForFinished(30'000);
    // Another test may have made it meanwhile.
    if (const passwd* found = ::getpwnam(userName.toUtf8().constData()))
        return *found;
    *why = QStringLiteral("cannot create the user %1: %2")
               .arg(userName, QString::fromLocal8Bit(add.readAllStandardError()));
    return std::nullopt;
}

// The StatusNotifierItem watcher of a desktop with a tray: a host is registered, and the items
// that register are noted.
class StandInWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    bool hostRegistered() const { return true; }
    QStringList registeredItems() const { return items; }
    int protocolVersion() const { return 0; }

    // Each registration as bus name and object path.
    struct Item {
        QString service;
        QString path;
    };
    QList<Item> registrations;
    QStringList items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // A path names an object of the caller; a name, the item at the usual path.
        const bool isPath = serviceOrPath.startsWith(QLatin1Char('/'));
        Item item{isPath ? message().service() : serviceOrPath,
                  isPath ? serviceOrPath : QStringLiteral("/StatusNotifierItem")};
        registrations.append(item);
        items.append(item.service + item.path);
        Q_EMIT StatusNotifierItemRegistered(item.service + item.path);
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();
};

// One dbusmenu entry as the layout gives it.
struct MenuEntry {
    QVariantMap properties;
    QList<MenuEntry> children;
};

void readEntry(const QDBusArgument& argument, MenuEntry& entry) {
    int id = 0;
    argument.beginStructure();
    argument >> id;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QDBusVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        entry.properties.insert(key, value.variant());
    }
    argument.endMap();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        MenuEntry c;
        readEntry(child.variant().value<QDBusArgument>(), c);
        entry.children.append(c);
    }
    argument.endArray();
    argument.endStructure();
}

// An entry in a form to compare: its label, enabled state, key equivalent as dbusmenu names
// it ("Control+q"), check mark ("-" without one), or "separator".
QString describe(const MenuEntry& entry) {
    const QVariantMap& p = entry.properties;
    if (p.value(QStringLiteral("type")).toString() == QLatin1String("separator"))
        return QStringLiteral("separator");
    QStringList keys;
    if (p.contains(QStringLiteral("shortcut"))) {
        const auto argument = p.value(QStringLiteral("shortcut")).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QStringList chord;
            argument >> chord;
            keys.append(chord.join(QLatin1Char('+')));
        }
        argument.endArray();
    }
    const bool checkable =
        p.value(QStringLiteral("toggle-type")).toString() == QLatin1String("checkmark");
    return QStringLiteral("%1 | %2 | %3 | %4")
        .arg(p.value(QStringLiteral("label")).toString(),
             p.value(QStringLiteral("enabled"), true).toBool() ? QStringLiteral("enabled")
                                                               : QStringLiteral("disabled"),
             keys.join(QLatin1Char(' ')),
             checkable ? QString::number(p.value(QStringLiteral("toggle-state")).toInt())
                       : QStringLiteral("-"));
}

// A home and a runtime folder owned by the test user, and the processes run as that user.
class UserSession {
public:
    explicit UserSession(const passwd& user) : user_(user) {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
        for (const QString& folder : {home(), runtime()}) {
            QDir().mkpath(folder);
            ::chown(QFile::encodeName(folder).constData(), user_.pw_uid, user_.pw_gid);
        }
        ::chmod(QFile::encodeName(runtime()).constData(), 0700);
    }
    ~UserSession() {
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
            AgentProcessSandbox::stop(**it);
    }
    QString home() const { return dir_.filePath(QStringLiteral("home")); }
    QString runtime() const { return dir_.filePath(QStringLiteral("run")); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    // The environment of this user's processes: nothing of the test's own session.
    QProcessEnvironment environment() const {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        return env;
    }

    QProcess& start(const QProcessEnvironment& env, const QString& program,
                    const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(path(QFileInfo(program).fileName() + QStringLiteral(".out")),
                                       QIODevice::Append);
        process->start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=%1").arg(user_.pw_uid),
                                   QStringLiteral("--regid=%1").arg(user_.pw_gid),
                                   QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                   program} +
                           arguments);
        process->waitForStarted(10'000);
        processes_.push_back(std::move(process));
        return *processes_.back();
    }

    // The first name in the runtime folder that matches pattern (empty while there is none).
    QString inRuntime(const QString& pattern) const {
        const QStringList found = QDir(runtime()).entryList({pattern}, QDir::System | QDir::Files);
        return found.isEmpty() ? QString() : found.constFirst();
    }

    // A headless sway; the Wayland display's name, empty when it did not come up.
    QString startCompositor() {
        writeFile(path(QStringLiteral("sway.conf")), QByteArray());
        ::chmod(QFile::encodeName(path(QStringLiteral("sway.conf"))).constData(), 0644);
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        start(env, QStringLiteral("/usr/bin/sway"),
              {QStringLiteral("-c"), path(QStringLiteral("sway.conf"))});
        QElapsedTimer clock;
        clock.start();
        while ((inRuntime(QStringLiteral("wayland-[0-9]")).isEmpty() ||
                inRuntime(QStringLiteral("sway-ipc.*.sock")).isEmpty()) &&
               clock.elapsed() < 30'000)
            QTest::qWait(100);
        return inRuntime(QStringLiteral("wayland-[0-9]"));
    }

    // sway's window tree, through its IPC as this user.
    QJsonObject swayTree() const {
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("SWAYSOCK"),
                   runtime() + QLatin1Char('/') + inRuntime(QStringLiteral("sway-ipc.*.sock")));
        QProcess query;
        query.setProcessEnvironment(env);
        query.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=%1").arg(user_.pw_uid),
                     QStringLiteral("--regid=%1").arg(user_.pw_gid),
                     QStringLiteral("--clear-groups"), QStringLiteral("--"),
                     QStringLiteral("/usr/bin/swaymsg"), QStringLiteral("-r"), QStringLiteral("-t"),
                     QStringLiteral("get_tree")});
        query.waitForFinished(20'000);
        return QJsonDocument::fromJson(query.readAllStandardOutput()).object();
    }

    QString agentLog() const {
        return QString::fromUtf8(readFile(
            home() + QStringLiteral("/Library/Application Support/Tallowbay/Tallowbay.log")));
    }

private:
    passwd user_;
    QTemporaryDir dir_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// The shells of sway's windows with this title ("xdg_shell" for a native Wayland window).
QStringList shellsOf(const QJsonObject& node, const QString& title) {
    QStringList shells;
    if (node.value(QLatin1String("name")).toString() == title)
        shells.append(node.value(QLatin1String("shell")).toString());
    for (const char* children : {"nodes", "floating_nodes"})
        for (const QJsonValue child : node.value(QLatin1String(children)).toArray())
            shells += shellsOf(child.toObject(), title);
    return shells;
}

// A session bus listening in folder that every user may join.
QByteArray busConfiguration(const QString& folder) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           QFile::encodeName(folder) +
           "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

class WaylandEndToEndTest : public QObject {
    Q_OBJECT

    passwd user_{};
    QTemporaryDir busDir_;
    QProcess bus_;
    QString busAddress_;
    QProcess display_;
    QString displayName_;

    QDBusConnection busConnection(const QString& name) {
        return QDBusConnection::connectToBus(busAddress_, name);
    }

    // The agent as the test user, unpaired (so its settings window opens at launch), on the
    // private bus, as a Wayland client of the compositor or an X client of the test's Xvfb.
    QProcess& startAgent(UserSession& session, const QString& waylandDisplay) {
        QProcessEnvironment env = session.environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
        if (waylandDisplay.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            env.insert(QStringLiteral("DISPLAY"), displayName_);
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandDisplay);
        }
        return session.start(env, AgentProcessSandbox::executable(), {});
    }

    // The tray menu the agent registered with the watcher, read over dbusmenu.
    QStringList exportedMenu(const StandInWatcher& watcher, QDBusConnection& connection) {
        const StandInWatcher::Item item = watcher.registrations.constFirst();
        QDBusMessage get = QDBusMessage::createMethodCall(
            item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage menuPath = connection.call(get, QDBus::Block, 10'000);
        if (menuPath.type() != QDBusMessage::ReplyMessage)
            return {QStringLiteral("no menu: ") + menuPath.errorMessage()};
        const QString path = menuPath.arguments()
                                 .constFirst()
                                 .value<QDBusVariant>()
                                 .variant()
                                 .value<QDBusObjectPath>()
                                 .path();
        QDBusMessage layout = QDBusMessage::createMethodCall(
            item.service, path, QStringLiteral("com.canonical.dbusmenu"),
            QStringLiteral("GetLayout"));
        layout << 0 << -1 << QStringList();
        const QDBusMessage reply = connection.call(layout, QDBus::Block, 10'000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
            return {QStringLiteral("no layout: ") + reply.errorMessage()};
        MenuEntry root;
        readEntry(reply.arguments().at(1).value<QDBusArgument>(), root);
        QStringList entries;
        for (const MenuEntry& entry : root.children)
            entries.append(describe(entry));
        return entries;
    }

private slots:
    void initTestCase() {
        if (::geteuid() != 0)
            QSKIP("needs root, to run the compositor and the agent as another user");
        for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/dbus-daemon",
                                 "/usr/bin/Xvfb", "/usr/bin/setpriv"})
            if (!QFileInfo::exists(QLatin1String(tool)))
                QSKIP(qPrintable(QStringLiteral("%1 is needed (scripts/bootstrap)").arg(tool)));
        const QString other = otherAgentRunning();
        if (!other.isEmpty())
            QSKIP(qPrintable(other));
        QString why;
        const auto user = testUser(&why);
        QVERIFY2(user, qPrintable(why));
        user_ = *user;

        // A session bus that every user may join, so that the agent (the test user) and the
        // stand-in watcher (this test) meet on it.
        ::chmod(QFile::encodeName(busDir_.path()).constData(), 0755);
        const QString config = busDir_.filePath(QStringLiteral("bus.conf"));
        writeFile(config, busConfiguration(busDir_.path()));
        // The socket is made under umask 0, so the test user may connect to it.
        bus_.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("umask 000; exec /usr/bin/dbus-daemon --nofork --nopidfile "
                                   "--print-address=1 --config-file=\"$0\""),
                    config});
        QVERIFY(bus_.waitForStarted(10'000));
        QElapsedTimer clock;
        clock.start();
        while (!bus_.canReadLine() && clock.elapsed() < 20'000)
            bus_.waitForReadyRead(500);
        busAddress_ = QString::fromUtf8(bus_.readLine().trimmed());
        QVERIFY2(!busAddress_.isEmpty(), "the session bus did not start");

        // An X server for the comparison with X11, open to local users.
        display_.start(QStringLiteral("/usr/bin/Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-ac"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        QVERIFY(display_.waitForStarted(10'000));
        clock.restart();
        while (!display_.canReadLine() && clock.elapsed() < 20'000)
            display_.waitForReadyRead(500);
        displayName_ = QStringLiteral(":") + QString::fromLatin1(display_.readLine().trimmed());
        QVERIFY2(displayName_.size() > 1, "Xvfb did not start");
    }

    void cleanupTestCase() {
        for (QProcess* process : {&display_, &bus_}) {
            process->terminate();
            process->waitForFinished(5'000);
        }
    }

    // The same menu entries over dbusmenu from a Wayland client as from an X client: texts,
    // enabled states, key equivalents and the check mark, in the menu's order.
    void trayMenuIsExported_data() {
        QTest::addColumn<bool>("wayland");
        QTest::newRow("Wayland") << true;
        QTest::newRow("X11") << false;
    }
    void trayMenuIsExported() {
        QFETCH(bool, wayland);
        UserSession session(user_);
        QString waylandDisplay;
        if (wayland) {
            waylandDisplay = session.startCompositor();
            QVERIFY2(!waylandDisplay.isEmpty(), "sway did not come up");
        }
        QDBusConnection connection = busConnection(QStringLiteral("watcher"));
        const auto disconnect =
            qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("watcher")); });
        QVERIFY(connection.isConnected());
        StandInWatcher watcher;
        QVERIFY(connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                          QDBusConnection::ExportAllSlots |
                                              QDBusConnection::ExportAllProperties |
                                              QDBusConnection::ExportAllSignals));
        QVERIFY(connection.registerService(watcherService));

        QProcess& agent = startAgent(session, waylandDisplay);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.registrations.isEmpty(), 30'000);
        QVERIFY(session.agentLog().contains(QLatin1String("a tray host is there")));
        const QStringList menu = exportedMenu(watcher, connection);
        qInfo() << menu;
        QCOMPARE(menu.size(), 12);
        // The two status lines change as the agent runs: their text is the menu's business.
        const QStringList expected{
            QStringLiteral("Tallowbay · 2.4.4 | disabled |  | -"),
            QStringLiteral("status"),
            QStringLiteral("update"),
            QStringLiteral("separator"),
            QStringLiteral("打开网页后台 | enabled |  | -"),
            QStringLiteral("设置… | enabled | Control+, | -"),
            QStringLiteral("立即检查更新 | enabled |  | -"),
            QStringLiteral("导入旧采集配置… | enabled |  | -"),
            QStringLiteral("打开日志文件夹 | enabled |  | -"),
            QStringLiteral("登录 Mac 时启动 | enabled |  | 0"),
            QStringLiteral("separator"),
            QStringLiteral("退出（等待当前任务结束） | enabled | Control+Q | -"),
        };
        for (qsizetype i = 0; i < expected.size(); ++i) {
            if (i == 1 || i == 2)
                QVERIFY2(menu[i].endsWith(QLatin1String(" | disabled |  | -")) &&
                             !menu[i].startsWith(QLatin1String(" |")),
                         qPrintable(menu[i]));
            else
                QCOMPARE(menu[i], expected[i]);
        }
        if (wayland) {
            // The settings window opened at launch (not paired) as a native Wayland window.
            QTRY_COMPARE_WITH_TIMEOUT(shellsOf(session.swayTree(), settingsTitle),
                                      QStringList{QStringLiteral("xdg_shell")}, 30'000);
        }
        QCOMPARE(agent.state(), QProcess::Running);
    }

    // Without a watcher (the bus is there, the tray host is not): the status window after the
    // wait, beside the settings window, each a Wayland surface with its title.
    void statusWindowWithoutAWatcher() {
        UserSession session(user_);
        const QString waylandDisplay = session.startCompositor();
        QVERIFY2(!waylandDisplay.isEmpty(), "sway did not come up");
        QProcess& agent = startAgent(session, waylandDisplay);
        QTRY_COMPARE_WITH_TIMEOUT(shellsOf(session.swayTree(), settingsTitle),
                                  QStringList{QStringLiteral("xdg_shell")}, 30'000);
        QTRY_COMPARE_WITH_TIMEOUT(shellsOf(session.swayTree(), QStringLiteral("Tallowbay")),
                                  QStringList{QStringLiteral("xdg_shell")}, 90'000);
        QVERIFY(session.agentLog().contains(QLatin1String("no tray host came")));
        QCOMPARE(agent.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(WaylandEndToEndTest)
#include "test_wayland_e2e.moc"
