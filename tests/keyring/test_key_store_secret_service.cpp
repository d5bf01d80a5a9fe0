// The provider key store over the real secret service: gnome-keyring in a private D-Bus
// session set up by tests/support/with-keyring (never the user's own key ring).
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/key_store.h"
#include "platform/linux/libsecret_store.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/stat.h>

// GLib's headers use "signals" as an identifier, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

using namespace tallowbay;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

// Longer than any honest answer of a local daemon, far shorter than the 25 s that D-Bus
// waits by default: a call that takes this long was not cut off.
constexpr qint64 waitedTooLongMs = 10000;

const char* const secretsName = "org.freedesktop.secrets";
const char* const loginCollection = "/org/freedesktop/secrets/collection/login";

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A blocking D-Bus call on the session bus; null (with the reason in the log) on failure.
Variant call(const char* destination, const char* path, const char* interface, const char* method,
             GVariant* arguments, const char* replyType) {
    g_variant_ref_sink(arguments);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* reply = nullptr;
    if (bus) {
        reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &error);
        g_object_unref(bus);
    }
    g_variant_unref(arguments);
    if (error) {
        qWarning("%s.%s: %s", interface, method, error->message);
        g_error_free(error);
    }
    return Variant(reply);
}

GVariant* property(const char* path, const char* interface, const char* name) {
    Variant reply = call(secretsName, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), "(v)");
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return value;
}

using AttributeMap = QMap<QString, QString>;

// The attributes of every item, locked or not, that carries service and account.
QList<AttributeMap> itemsOf(const QString& service, const QString& account) {
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&query, "{ss}", "service", service.toUtf8().constData());
    g_variant_builder_add(&query, "{ss}", "account", account.toUtf8().constData());
    Variant reply = call(secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "SearchItems", g_variant_new("(a{ss})", &query), "(aoao)");
    QList<AttributeMap> items;
    if (!reply)
        return items;
    for (int group = 0; group < 2; ++group) {
        Variant paths(g_variant_get_child_value(reply.get(), group));
        GVariantIter iter;
        g_variant_iter_init(&iter, paths.get());
        const char* path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path)) {
            Variant attributes(property(path, "org.freedesktop.Secret.Item", "Attributes"));
            AttributeMap map;
            if (attributes) {
                GVariantIter pairs;
                g_variant_iter_init(&pairs, attributes.get());
                const char* name = nullptr;
                const char* value = nullptr;
                while (g_variant_iter_next(&pairs, "{&s&s}", &name, &value))
                    map.insert(QString::fromUtf8(name), QString::fromUtf8(value));
            }
            items.append(map);
        }
    }
    return items;
}

// What the store itself put on an item. gnome-keyring keeps an item type beside the
// attributes and, once it has reloaded the keyring file, also shows it as "xdg:schema"; for an
// item created without a type that is the generic one. That is the daemon's default, not an
// attribute of ours, so it is set aside; any other schema name stays and fails the comparison.
AttributeMap ownAttributes(AttributeMap attributes) {
    if (attributes.value("xdg:schema") == QLatin1String("org.freedesktop.Secret.Generic"))
        attributes.remove("xdg:schema");
    return attributes;
}

bool loginLocked() {
    Variant locked(property(loginCollection, "org.freedesktop.Secret.Collection", "Locked"));
    return locked && g_variant_get_boolean(locked.get());
}

bool lockLogin() {
    const char* paths[] = {loginCollection, nullptr};
    return call(secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                g_variant_new("(^ao)", paths), "(aoo)") != nullptr;
}

// Unlocks with the password, as the desktop's login does, without any prompt: gnome-keyring's
// own interface for that, with a plain (unencrypted) session on this private bus.
bool unlockLogin(const QByteArray& password) {
    Variant session =
        call(secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
             "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!session)
        return false;
    const char* sessionPath = nullptr;
    g_variant_get_child(session.get(), 1, "&o", &sessionPath);
    GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* secret = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(),
                                                 static_cast<gsize>(password.size()), 1);
    const bool unlocked = call(secretsName, "/org/freedesktop/secrets",
                               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword",
                               g_variant_new("(o(o@ay@ays))", loginCollection, sessionPath, empty,
                                             secret, "text/plain"),
                               "()") != nullptr;
    call(secretsName, sessionPath, "org.freedesktop.Secret.Session", "Close", g_variant_new("()"),
         "()");
    return unlocked;
}

pid_t processOf(const char* busName) {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", busName), "(u)");
    guint32 pid = 0;
    if (reply)
        g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

// Stands in for the desktop's password dialog, one that nobody answers: it owns the name
// gnome-keyring asks for prompts and takes every request without ever replying (the requests
// wait in a main context that never runs). Without it, gnome-keyring would find no prompter
// in this display-less session and give up at once, hiding a prompt that a desktop shows.
class SilentPrompter {
public:
    SilentPrompter()
        : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)),
          node_(g_dbus_node_info_new_for_xml(
              "<node><interface name='org.gnome.keyring.internal.Prompter'>"
              "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
              "<method name='PerformPrompt'><arg type='o' direction='in'/>"
              "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
              "<arg type='s' direction='in'/></method>"
              "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
              "</interface></node>",
              nullptr)),
          context_(g_main_context_new()) {
        if (!bus_ || !node_)
            return;
        static const GDBusInterfaceVTable silent{[](GDBusConnection*, const gchar*, const gchar*,
                                                    const gchar*, const gchar*, GVariant*,
                                                    GDBusMethodInvocation*, gpointer) {},
                                                 nullptr,
                                                 nullptr,
                                                 {}};
        g_main_context_push_thread_default(context_);
        registration_ = g_dbus_connection_register_object(bus_, "/org/gnome/keyring/Prompter",
                                                          node_->interfaces[0], &silent, nullptr,
                                                          nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        Variant reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), "(u)");
        guint32 result = 0;
        if (reply)
            g_variant_get(reply.get(), "(u)", &result);
        owned_ = registration_ != 0 && result == 1; // primary owner
    }
    ~SilentPrompter() {
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
             g_variant_new("(s)", name), "(u)");
        if (registration_)
            g_dbus_connection_unregister_object(bus_, registration_);
        g_main_context_unref(context_);
        if (node_)
            g_dbus_node_info_unref(node_);
        if (bus_)
            g_object_unref(bus_);
    }
    SilentPrompter(const SilentPrompter&) = delete;
    SilentPrompter& operator=(const SilentPrompter&) = delete;

    bool owned() const { return owned_; }

private:
    static constexpr const char* name = "org.gnome.keyring.SystemPrompter";
    GDBusConnection* bus_;
    GDBusNodeInfo* node_;
    GMainContext* context_;
    guint registration_ = 0;
    bool owned_ = false;
};

// Leaves the keyring as the next test expects it, whatever happened in between.
struct UnlockAtEnd {
    QByteArray password;
    ~UnlockAtEnd() {
        if (loginLocked())
            unlockLogin(password);
    }
};
struct ContinueAtEnd {
    pid_t pid;
    ~ContinueAtEnd() { ::kill(pid, SIGCONT); }
};

// A D-Bus session of the test's own with a gnome-keyring on it, at a fixed address, that
// the test can stop and start again. Its bus has no service directories, so nothing is
// started on demand; each start gets fresh keyring folders.
class OwnSession {
public:
    explicit OwnSession(const QString& folder) : folder_(folder) {}
    ~OwnSession() { stop(); }
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;

    QString address() const { return "unix:path=" + socket(); }

    bool start() {
        ++generation_;
        const QString config = folder_ + "/bus.conf";
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                   "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:path=" +
                   QFile::encodeName(socket()) +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        QFile::remove(socket());
        bus_.start("dbus-daemon", {"--nofork", "--config-file=" + config, "--print-address=1"});
        if (!bus_.waitForStarted())
            return false;
        while (!bus_.canReadLine()) // the address is printed once the bus listens
            if (!bus_.waitForReadyRead(10000))
                return false;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address());
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = QString("%1/%2-%3").arg(folder_, name).arg(generation_);
            if (!QDir().mkdir(path) || ::chmod(QFile::encodeName(path).constData(), 0700) != 0)
                return false;
            env.insert(name, path);
        }
        QProcess keyring;
        keyring.setProcessEnvironment(env);
        keyring.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
        keyring.write("own-session");
        keyring.closeWriteChannel();
        // It forks into the background once it serves.
        if (!keyring.waitForFinished() || keyring.exitCode() != 0)
            return false;
        QProcess wait;
        wait.setProcessEnvironment(env);
        wait.start("gdbus", {"wait", "--session", "--timeout", "10", secretsName});
        return wait.waitForFinished(20000) && wait.exitCode() == 0;
    }

    void stop() {
        if (bus_.state() == QProcess::NotRunning)
            return;
        bus_.terminate();
        bus_.waitForFinished();
    }

private:
    QString socket() const { return folder_ + "/bus"; }

    QString folder_;
    QProcess bus_;
    int generation_ = 0;
};

template <typename F> qint64 millisecondsOf(F&& f) {
    QElapsedTimer timer;
    timer.start();
    f();
    return timer.elapsed();
}

bool storeThrowsUnavailable(SecretStore& store, const QString& provider, const QString& key) {
    try {
        storeProviderKey(store, keychainPrefix, provider, key);
    } catch (const UpdateError& e) {
        return e == UpdateError(UpdateError::unavailable);
    }
    return false;
}

// One request to secret_store_probe; the answer word, and the time it reported.
QByteArray ask(QProcess& probe, const QByteArray& request, qint64* microseconds = nullptr) {
    probe.write(request + '\n');
    while (!probe.canReadLine())
        if (!probe.waitForReadyRead(30000))
            return "no-answer";
    const QList<QByteArray> words = probe.readLine().trimmed().split(' ');
    if (microseconds && words.size() == 2)
        *microseconds = words[1].toLongLong();
    return words.value(0);
}

} // namespace

class KeyStoreSecretServiceTest : public QObject {
    Q_OBJECT

    LibsecretStore store;
    QString user;
    QByteArray password;

private Q_SLOTS:
    void initTestCase() {
        // This test writes to, locks and freezes the session's secret service: only ever the
        // private one of with-keyring.
        if (!test::insidePrivateKeyring())
            QFAIL("run this test through tests/support/with-keyring");
        password = qgetenv("WITH_KEYRING_PASSWORD");
        user = store.userName();
        QVERIFY(!user.isEmpty());
        QVERIFY(processOf(secretsName) > 0);
        QVERIFY(!loginLocked());
    }

    void storeCreatesOneItemAndReplacesIt() {
        const QString service = keychainPrefix + "replaced";
        storeProviderKey(store, keychainPrefix, "replaced", "sk-first");
        QList<AttributeMap> items = itemsOf(service, user);
        QCOMPARE(items.size(), 1);
        QCOMPARE(ownAttributes(items[0]), (AttributeMap{{"service", service}, {"account", user}}));
        QCOMPARE(providerKey(store, keychainPrefix, "replaced"),
                 std::optional<QString>("sk-first"));

        storeProviderKey(store, keychainPrefix, "replaced", "sk-second");
        items = itemsOf(service, user);
        QCOMPARE(items.size(), 1);
        QCOMPARE(ownAttributes(items[0]), (AttributeMap{{"service", service}, {"account", user}}));
        QCOMPARE(providerKey(store, keychainPrefix, "replaced"),
                 std::optional<QString>("sk-second"));
    }

    void keyComesBackExactly_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("white space at both ends") << QString(" \tsk-abc \n  ");
        QTest::newRow("leading byte order mark") << QString(QChar(0xFEFF)) + "sk-bom";
        QTest::newRow("inner NUL") << QString("sk") + QChar(0) + "tail";
        QTest::newRow("non-ASCII") << QStringLiteral("密钥-ключ-🔑");
        QTest::newRow("4 KiB") << QString(4096, QChar('k'));
        QTest::newRow("shorter again") << QString("k");
        QTest::newRow("empty") << QString("");
    }
    void keyComesBackExactly() {
        // One provider for every row: each row also replaces a secret of another length.
        QFETCH(QString, key);
        storeProviderKey(store, keychainPrefix, "exact", key);
        const std::optional<QString> found = providerKey(store, keychainPrefix, "exact");
        QVERIFY(found.has_value());
        QCOMPARE(found->toUtf8(), key.toUtf8());
        QCOMPARE(itemsOf(keychainPrefix + "exact", user).size(), 1);
    }

    void invalidUtf8IsKeptExactlyButIsNoKey() {
        const QString service = keychainPrefix + "raw";
        const QByteArray bytes("\xff\xfe raw \x00 \xc3", 10);
        QCOMPARE(store.update(service, user, bytes), SecretStore::Status::itemNotFound);
        QCOMPARE(store.add(service, user, bytes), SecretStore::Status::success);
        QCOMPARE(store.copyMatching(service, user), std::optional<QByteArray>(bytes));
        QCOMPARE(providerKey(store, keychainPrefix, "raw"), std::nullopt);
    }

    void providersAndAccountsAreIsolated() {
        storeProviderKey(store, keychainPrefix, "openai", "sk-openai");
        storeProviderKey(store, keychainPrefix, "deepseek", "sk-deepseek");
        QCOMPARE(providerKey(store, keychainPrefix, "openai"), std::optional<QString>("sk-openai"));
        QCOMPARE(providerKey(store, keychainPrefix, "deepseek"),
                 std::optional<QString>("sk-deepseek"));
        QCOMPARE(providerKey(store, keychainPrefix, "never-stored"), std::nullopt);
        QCOMPARE(providerKey(store, keychainPrefix, "open"), std::nullopt);
        QCOMPARE(store.copyMatching(keychainPrefix + "openai", user + "-other"), std::nullopt);
        QCOMPARE(itemsOf(keychainPrefix + "openai", user).size(), 1);
    }

    void lockedCollectionFailsWithoutPrompting() {
        // An unlock prompt would wait for a user, up to the deadline, with the caller blocked.
        // The deadline here is longer than the bound, so only a call that never prompts passes.
        LibsecretStore patient(20000);
        storeProviderKey(patient, keychainPrefix, "locked", "sk-before");
        SilentPrompter prompter;
        QVERIFY(prompter.owned());
        UnlockAtEnd unlockAtEnd{password};
        QVERIFY(lockLogin());
        QVERIFY(loginLocked());

        bool refused = false;
        qint64 ms =
            millisecondsOf([&] { refused = storeThrowsUnavailable(patient, "locked", "x"); });
        QVERIFY2(ms < waitedTooLongMs, qPrintable(QString::number(ms) + " ms to replace"));
        QVERIFY(refused);
        ms = millisecondsOf([&] { refused = storeThrowsUnavailable(patient, "locked-new", "x"); });
        QVERIFY2(ms < waitedTooLongMs, qPrintable(QString::number(ms) + " ms to add"));
        QVERIFY(refused);
        std::optional<QString> found = QString("unset");
        ms = millisecondsOf([&] { found = providerKey(patient, keychainPrefix, "locked"); });
        QVERIFY2(ms < waitedTooLongMs, qPrintable(QString::number(ms) + " ms to look up"));
        QCOMPARE(found, std::nullopt);

        // Nothing changed behind the lock.
        QVERIFY(unlockLogin(password));
        QCOMPARE(providerKey(patient, keychainPrefix, "locked"),
                 std::optional<QString>("sk-before"));
        QCOMPARE(providerKey(patient, keychainPrefix, "locked-new"), std::nullopt);
    }

    void frozenDaemonIsCutOffByTheDeadline() {
        LibsecretStore hasty(1000);
        storeProviderKey(hasty, keychainPrefix, "frozen", "sk-before");
        const pid_t daemon = processOf(secretsName);
        QVERIFY(daemon > 0);
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        ContinueAtEnd continueAtEnd{daemon};

        bool refused = false;
        const qint64 storeMs =
            millisecondsOf([&] { refused = storeThrowsUnavailable(hasty, "frozen", "sk-after"); });
        std::optional<QString> found = QString("unset");
        const qint64 lookupMs =
            millisecondsOf([&] { found = providerKey(hasty, keychainPrefix, "frozen"); });
        QVERIFY(refused);
        QCOMPARE(found, std::nullopt);
        QVERIFY2(storeMs < waitedTooLongMs, qPrintable(QString::number(storeMs) + " ms"));
        QVERIFY2(lookupMs < waitedTooLongMs, qPrintable(QString::number(lookupMs) + " ms"));
        qInfo("frozen daemon, 1000 ms deadline: store failed after %lld ms, lookup after %lld ms",
              storeMs, lookupMs);

        // Once the daemon runs again, so does the store.
        QCOMPARE(::kill(daemon, SIGCONT), 0);
        storeProviderKey(hasty, keychainPrefix, "frozen", "sk-later");
        QCOMPARE(providerKey(hasty, keychainPrefix, "frozen"), std::optional<QString>("sk-later"));
    }

    void absentBusFailsFast() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus-here"));
        probe.setProcessEnvironment(env);
        probe.start(SECRET_STORE_PROBE, {"60000"});
        QVERIFY(probe.waitForStarted());
        qint64 storeUs = 0, lookupUs = 0;
        QCOMPARE(ask(probe, "store absent 6b6579", &storeUs), QByteArray("unavailable"));
        QCOMPARE(ask(probe, "lookup absent 6b6579", &lookupUs), QByteArray("none"));
        QVERIFY(storeUs / 1000 < waitedTooLongMs);
        qInfo("absent bus: store failed after %lld us, lookup after %lld us", storeUs, lookupUs);
        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished());
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
    }

    void deadBusFailsAndTheProcessLivesOn() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        OwnSession session(dir.path());
        QVERIFY(session.start());

        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", session.address());
        probe.setProcessEnvironment(env);
        probe.start(SECRET_STORE_PROBE, {"60000"});
        QVERIFY(probe.waitForStarted());
        QCOMPARE(ask(probe, "store dead 6b6579"), QByteArray("stored"));
        QCOMPARE(ask(probe, "lookup dead 6b6579"), QByteArray("same"));

        session.stop(); // the keyring daemon leaves with its bus
        qint64 storeUs = 0, lookupUs = 0;
        QCOMPARE(ask(probe, "store dead 6e6577", &storeUs), QByteArray("unavailable"));
        QCOMPARE(ask(probe, "lookup dead 6b6579", &lookupUs), QByteArray("none"));
        QVERIFY(storeUs / 1000 < waitedTooLongMs);
        qInfo("dead bus: store failed after %lld us, lookup after %lld us", storeUs, lookupUs);

        // A new bus at the same address (a restarted session) is used at once.
        QVERIFY(session.start());
        QCOMPARE(ask(probe, "store dead 6e6577"), QByteArray("stored"));
        QCOMPARE(ask(probe, "lookup dead 6e6577"), QByteArray("same"));

        // Losing the bus did not end the process (GLib would by default, with SIGTERM).
        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished());
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(KeyStoreSecretServiceTest)
#include "test_key_store_secret_service.moc"
