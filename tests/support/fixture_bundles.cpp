#include "support/fixture_bundles.h"

#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay::test {

QByteArray infoPlist(const QString& identifier, const QString& versionElement,
                     const QString& executableName) {
    // The multi-argument arg() fills both places in one pass, so a percent sign in a name is not
    // expanded again. Nothing is escaped: the texts must already be valid inside XML.
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<plist version=\"1.0\">\n<dict>\n"
                                  "\t<key>CFBundleExecutable</key>\n\t<string>%1</string>\n"
                                  "\t<key>CFBundleIdentifier</key>\n\t<string>%2</string>\n")
                       .arg(executableName, identifier);
    if (!versionElement.isEmpty())
        text +=
            QStringLiteral("\t<key>CFBundleShortVersionString</key>\n\t%1\n").arg(versionElement);
    text += QStringLiteral("</dict>\n</plist>\n");
    return text.toUtf8();
}

void makeBundle(const QString& bundlePath, const QString& identifier, const QString& versionElement,
                const QString& executable, const QString& behaviour) {
    writeFile(bundlePath + QStringLiteral("/Contents/Info.plist"),
              infoPlist(identifier, versionElement));
    const QString exe = bundlePath + QStringLiteral("/Contents/MacOS/Tallowbay");
    if (executable.isEmpty()) {
        writeFile(exe, QByteArrayLiteral("placeholder\n"));
    } else {
        // Only the bytes are copied, so the mode must be set separately before the copy can be
        // started.
        writeFile(exe, readFile(executable));
        ::chmod(QFile::encodeName(exe).constData(), 0755);
    }
    writeFile(bundlePath + QStringLiteral("/Contents/Resources/behaviour"), behaviour.toUtf8());
}

QList<FixtureLaunch> fixtureLaunches(const QString& home) {
    QList<FixtureLaunch> launches;
    const QByteArray log = readFile(home + QStringLiteral("/fixture-launches.log"));
    for (const QByteArray& line : log.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 3)
            continue;
        FixtureLaunch launch;
        launch.pid = parts.at(0).toLongLong();
        launch.behaviour = QString::fromUtf8(parts.at(1));
        // Cut from the raw line, not from parts, because the path may hold spaces: in "4321 ok
        // /tmp/My App.app" the cut is at 4 + 2 + 2 = 8, where the path begins.
        launch.bundle = QString::fromUtf8(line.mid(parts.at(0).size() + parts.at(1).size() + 2));
        launches.append(launch);
    }
    return launches;
}

void stopFixtures(const QString& home) {
    for (const FixtureLaunch& launch : fixtureLaunches(home)) {
        const QString exe =
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(launch.pid)).symLinkTarget();
        // Pid 0 or a negative one would make kill() signal whole groups. A process that is gone
        // gives an empty link target, which fails the prefix test.
        if (launch.pid > 0 && exe.startsWith(home + QLatin1Char('/')))
            ::kill(static_cast<pid_t>(launch.pid), SIGKILL);
    }
}

namespace {

// A symbolic link's own text, not the path it resolves to.
QString linkText(const QString& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, static_cast<int>(n)));
}

} // namespace

QMap<QString, QString> treeSnapshot(const QString& root) {
    QMap<QString, QString> entries;
    // System brings in broken links and special files. Without FollowSymlinks the walk does not
    // descend into linked folders.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString description = QString::number(permissionBits(path), 8) + QLatin1Char(' ');
        // Links come first, because isDir() follows them and would call a link to a folder a
        // folder.
        if (info.isSymLink())
            description += QStringLiteral("link ") + linkText(path);
        else if (info.isDir())
            description += QStringLiteral("dir");
        else
            description +=
                QStringLiteral("file ") +
                QString::fromLatin1(
                    QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
        // The key keeps its leading slash: root "/tmp/a" and path "/tmp/a/b/c" give "/b/c".
        entries.insert(path.mid(root.size()), description);
    }
    return entries;
}

} // namespace tallowbay::test
