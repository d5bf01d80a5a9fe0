// Real agents of two local users in sessions without XDG_RUNTIME_DIR (a bare su, cron, ssh),
// whose lock and activation socket therefore go to the shared temporary folder: what one user
// plants there never reaches the other user's agents, and each user still keeps one running
// copy.
#include "app/built_constants.h"
#include "support/agent_process_sandbox.h"
#include "support/local_users.h"
#include "support/private_mounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString temporaryFolder = QStringLiteral("/tmp");
const QString plantedListener =
    QStringLiteral(TALLOWBAY_SOURCE_DIR "/tests/support/planted_listener.py");
const QString fallbackLine = QStringLiteral("no private runtime folder");

QString identifier() {
    return builtConstants().bundleIdentifier;
}

// The agent's private folder for user in the temporary folder, and the names in it.
QString privateFolderOf(const LocalUser& user) {
    return temporaryFolder + QLatin1Char('/') + identifier() + QLatin1Char('-') +
           QString::number(user.uid);
}
QString socketName(const LocalUser& user) {
    return identifier() + QLatin1Char('.') + QString::number(user.uid) +
           QStringLiteral(".activate");
}

struct Owner {
    uid_t uid = 0;
    int mode = -1;
    bool socket = false;
};
Owner examine(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {st.st_uid, static_cast<int>(st.st_mode & 07777), S_ISSOCK(st.st_mode)};
}

bool running(const QProcess& process) {
    return process.state() != QProcess::NotRunning;
}

} // namespace

class SharedTemporaryFolderTest : public QObject {
    Q_OBJECT

    LocalUser victim_;
    LocalUser other_;
    std::unique_ptr<QTemporaryDir> homes_;
    std::vector<std::unique_ptr<QProcess>> processes_;

    // A folder of user's own under homes_, nobody else's.
    QString homeOf(const LocalUser& user) {
        const QString home = homes_->filePath(user.name);
        const QByteArray name = QFile::encodeName(home);
        if (!QFileInfo::exists(home) && (::mkdir(name.constData(), 0700) != 0 ||
                                         ::chown(name.constData(), user.uid, user.gid) != 0))
            qFatal("cannot make the home folder of %s", qPrintable(user.name));
        return home;
    }

    QProcess& startAs(const LocalUser& user, const QString& program,
                      const QStringList& arguments = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A session without a runtime directory of its own, on no desktop.
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("HOME"), homeOf(user));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(homeOf(user));
        const QStringList command = commandAs(user, program, arguments);
        process->start(command.first(), command.mid(1));
        if (!process->waitForStarted())
            qFatal("cannot start %s", qPrintable(program));
        processes_.push_back(std::move(process));
        return *processes_.back();
    }

    QProcess& startAgentAs(const LocalUser& user) {
        return startAs(user, AgentProcessSandbox::executable());
    }

    // Reads what process has written so far onto output, and whether it holds text.
    static bool hasWritten(QProcess& process, QByteArray& output, const QString& text) {
        output += process.readAll();
        return output.contains(text.toUtf8());
    }

private Q_SLOTS:
    void initTestCase() {
        if (::geteuid() != 0)
            QSKIP("needs root, to run agents as two local users");
        for (auto [name, user] :
             {std::pair{"tallowbay-test-a", &victim_}, std::pair{"tallowbay-test-b", &other_}}) {
            const QString why = ensureLocalUser(QLatin1String(name), *user);
            if (!why.isEmpty())
                QSKIP(qPrintable(why));
        }
        // A shared temporary folder of this test's own, as /tmp is everywhere: sticky and
        // open to all.
        if (const QString why = mountScratch(temporaryFolder, 64 * 1024 * 1024); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(::chmod(QFile::encodeName(temporaryFolder).constData(), 01777) == 0);
        homes_ = std::make_unique<QTemporaryDir>();
        QVERIFY(::chmod(QFile::encodeName(homes_->path()).constData(), 0711) == 0);
        // Both users must be able to run the bundle of the build folder.
        QProcess& probe = startAs(other_, QStringLiteral("test"),
                                  {QStringLiteral("-x"), AgentProcessSandbox::executable()});
        QVERIFY(probe.waitForFinished());
        if (probe.exitCode() != 0)
            QSKIP("another user cannot run the agent in the build folder");
    }

    void cleanup() {
        for (auto& process : processes_) {
            if (running(*process)) {
                process->terminate();
                if (!process->waitForFinished(20'000)) {
                    process->kill();
                    process->waitForFinished();
                }
            }
        }
        processes_.clear();
    }

    // The other user has made the victim's folder name first, with a listening socket in it
    // and one where the socket used to lie, both open to the victim. The victim's agents never
    // connect there: they log that they fall back to the process list, and a later copy still
    // leaves while the first stays. The other user's own agents run as usual beside them.
    void plantedFolderNeverReachesTheVictim() {
        const QString planted = privateFolderOf(victim_);
        const QString plantedSocket = planted + QLatin1Char('/') + socketName(victim_);
        const QString bareSocket = temporaryFolder + QLatin1Char('/') + socketName(victim_);
        QProcess& listener = startAs(other_, plantedListener, {planted, plantedSocket, bareSocket});
        QByteArray heard;
        QTRY_VERIFY_WITH_TIMEOUT(hasWritten(listener, heard, QStringLiteral("listening")), 30'000);
        QCOMPARE(examine(planted).uid, other_.uid);

        QProcess& first = startAgentAs(victim_);
        QByteArray firstOutput;
        QTRY_VERIFY_WITH_TIMEOUT(hasWritten(first, firstOutput, QStringLiteral("starts")), 30'000);

        QProcess& second = startAgentAs(victim_);
        QVERIFY(second.waitForFinished(30'000));
        const QByteArray secondOutput = second.readAll();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(!secondOutput.contains("starts"), secondOutput.constData());
        QVERIFY2(running(first), firstOutput.constData());

        // The planted listener serves its connections in order: once it has heard a probe on
        // each socket, it has heard everything sent there before.
        for (const QString& name : {plantedSocket, bareSocket}) {
            QLocalSocket probe;
            probe.connectToServer(name);
            QVERIFY2(probe.waitForConnected(), qPrintable(probe.errorString()));
            probe.write("probe\n");
            QVERIFY(probe.waitForBytesWritten());
            QTRY_VERIFY_WITH_TIMEOUT(
                hasWritten(listener, heard, QStringLiteral("received ") + name + " b'probe\\n'"),
                30'000);
        }
        QVERIFY2(heard.count("received") == 2, heard.constData());
        // Nothing of the victim's went into the planted folder either.
        QCOMPARE(QDir(planted).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                 QStringList{socketName(victim_)});
        QCOMPARE(examine(planted).uid, other_.uid);

        // The other user's agents: their own private folder, lock and socket; a second copy
        // leaves, the first stays, and the victim's agent is no copy of theirs.
        QProcess& theirs = startAgentAs(other_);
        const QString theirSocket = privateFolderOf(other_) + QLatin1Char('/') + socketName(other_);
        QTRY_VERIFY_WITH_TIMEOUT(examine(theirSocket).socket, 30'000);
        QCOMPARE(examine(privateFolderOf(other_)).uid, other_.uid);
        QCOMPARE(examine(privateFolderOf(other_)).mode, 0700);
        QProcess& theirSecond = startAgentAs(other_);
        QVERIFY(theirSecond.waitForFinished(30'000));
        QCOMPARE(theirSecond.exitCode(), 0);
        QVERIFY(running(theirs));
        QVERIFY(running(first));

        // Both of the victim's copies said why they decided by the process list.
        QVERIFY2(firstOutput.contains(fallbackLine.toUtf8()), firstOutput.constData());
        QVERIFY2(secondOutput.contains(fallbackLine.toUtf8()), secondOutput.constData());
    }
};

QTEST_MAIN(SharedTemporaryFolderTest)
#include "test_shared_temporary_folder.moc"
