// The private runtime folder that holds the single-instance lock and the activation socket:
// what stands at its name decides whether it is used, and which folder is chosen at all.
#include "platform/linux/runtime_folder.h"
#include "platform/platform_error.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A user id that is not this process's (nobody).
constexpr uid_t otherUser = 65534;

bool isLink(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

uid_t ownerOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_uid;
}

// Puts what a row names at path: "missing", "folder", "foreign folder" (another user's), "file"
// or "link" (to a private folder of this user beside it), with mode for the folders.
bool place(const QString& kind, const QString& path, int mode) {
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("missing"))
        return true;
    if (kind == QLatin1String("file")) {
        writeFile(path, "x");
        return QFile::exists(path);
    }
    if (kind == QLatin1String("link")) {
        const QByteArray target = name + ".target";
        return ::mkdir(target.constData(), 0700) == 0 &&
               ::symlink(target.constData(), name.constData()) == 0;
    }
    if (::mkdir(name.constData(), 0700) != 0 || ::chmod(name.constData(), mode) != 0)
        return false;
    return kind == QLatin1String("folder") || ::chown(name.constData(), otherUser, otherUser) == 0;
}

// Sets or clears an environment variable for a scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QString& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), previous_(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    ~ScopedEnvironment() {
        if (had_)
            qputenv(name_, previous_);
        else
            qunsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray previous_;
};

} // namespace

class RuntimeFolderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What stands at the name, its mode, whether it is taken, and the mode it has afterwards
    // (a refused folder is left exactly as it was).
    void onlyAPrivateFolderOfThisUserIsTaken_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<int>("modeAfter");
        QTest::newRow("missing: created private") << "missing" << 0 << true << 0700;
        QTest::newRow("ours, private") << "folder" << 0700 << true << 0700;
        QTest::newRow("ours, open to all: narrowed") << "folder" << 0777 << true << 0700;
        QTest::newRow("ours, sticky and group-readable: narrowed")
            << "folder" << 01750 << true << 0700;
        QTest::newRow("ours, not writable: repaired") << "folder" << 0500 << true << 0700;
        QTest::newRow("another user's, private") << "foreign folder" << 0700 << false << 0700;
        QTest::newRow("another user's, open to all") << "foreign folder" << 0777 << false << 0777;
        QTest::newRow("link to a private folder of ours") << "link" << 0 << false << -1;
        QTest::newRow("regular file") << "file" << 0 << false << -1;
    }
    void onlyAPrivateFolderOfThisUserIsTaken() {
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(bool, taken);
        QFETCH(int, modeAfter);
        if (kind == QLatin1String("foreign folder") && ::geteuid() != 0)
            QSKIP("needs root, to make a folder of another user");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("run"));
        QVERIFY(place(kind, path, mode));

        QString refusal;
        try {
            makePrivateFolder(path);
        } catch (const PlatformError& error) {
            refusal = QString::fromStdString(error.what());
        }
        QVERIFY2(refusal.isEmpty() == taken, qPrintable(refusal));
        if (!taken)
            QVERIFY2(refusal.contains(path), qPrintable(refusal));
        if (modeAfter >= 0)
            QCOMPARE(permissionBits(path), modeAfter);
        if (kind == QLatin1String("link")) {
            QVERIFY(isLink(path));
            QCOMPARE(permissionBits(path + QStringLiteral(".target")), 0700);
        }
        if (kind == QLatin1String("foreign folder"))
            QCOMPARE(ownerOf(path), otherUser);
    }

    void missingParentIsAnError() {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(PlatformError,
                                 makePrivateFolder(dir.filePath(QStringLiteral("no/run"))));
    }

    // Which folder holds the lock and the socket: a private XDG_RUNTIME_DIR, else the folder
    // named after the bundle and the user in the temporary directory, else none at all.
    void folderIsChosen_data() {
        QTest::addColumn<QString>("runtime"); // XDG_RUNTIME_DIR: "private", "open" or "unset"
        QTest::addColumn<QString>("planted"); // what stands at the temporary directory's name
        QTest::addColumn<QString>("chosen");  // "runtime", "temporary" or "none"
        QTest::newRow("private session folder") << "private"
                                                << "missing"
                                                << "runtime";
        QTest::newRow("no session folder") << "unset"
                                           << "missing"
                                           << "temporary";
        QTest::newRow("session folder open to others") << "open"
                                                       << "missing"
                                                       << "temporary";
        QTest::newRow("no session folder, our folder left from before") << "unset"
                                                                        << "folder"
                                                                        << "temporary";
        QTest::newRow("no session folder, another user's planted") << "unset"
                                                                   << "foreign folder"
                                                                   << "none";
        QTest::newRow("no session folder, a link planted") << "unset"
                                                           << "link"
                                                           << "none";
    }
    void folderIsChosen() {
        QFETCH(QString, runtime);
        QFETCH(QString, planted);
        QFETCH(QString, chosen);
        if (planted == QLatin1String("foreign folder") && ::geteuid() != 0)
            QSKIP("needs root, to make a folder of another user");
        const QString identifier = QStringLiteral("app.example.agent");
        QTemporaryDir temporary;
        QTemporaryDir session;
        QVERIFY(::chmod(QFile::encodeName(session.path()).constData(),
                        runtime == QLatin1String("open") ? 0755 : 0700) == 0);
        ScopedEnvironment tmpdir("TMPDIR", temporary.path());
        ScopedEnvironment xdg("XDG_RUNTIME_DIR",
                              runtime == QLatin1String("unset") ? QString() : session.path());
        const QString own =
            temporary.filePath(identifier + QLatin1Char('-') + QString::number(::getuid()));
        QVERIFY(place(planted, own, 0777));

        const std::optional<QString> folder = userRuntimeFolder(identifier);
        if (chosen == QLatin1String("none")) {
            QVERIFY2(!folder, qPrintable(folder.value_or(QString())));
            return;
        }
        QVERIFY(folder);
        QCOMPARE(*folder, chosen == QLatin1String("runtime") ? session.path() : own);
        QCOMPARE(permissionBits(*folder), 0700);
    }
};

QTEST_GUILESS_MAIN(RuntimeFolderTest)
#include "test_runtime_folder.moc"
