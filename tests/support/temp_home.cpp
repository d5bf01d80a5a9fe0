/*
 * Gives tests a private HOME and small helpers for fixture files. HOME belongs to the whole
 * process, so code and children that should see the temporary one must run while a TempHome lives,
 * and nested ones must end in reverse order.
 */
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace tallowbay::test {

TempHome::TempHome() : previous_(qgetenv("HOME")), hadPrevious_(qEnvironmentVariableIsSet("HOME")) {
    qputenv("HOME", QFile::encodeName(dir_.path()));
}

TempHome::~TempHome() {
    // An unset HOME and an empty one both read as empty bytes; the flag lets an unset one become
    // unset again.
    if (hadPrevious_)
        qputenv("HOME", previous_);
    else
        qunsetenv("HOME");
}

int permissionBits(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Drops the file type and keeps the setuid, setgid and sticky bits: 0100600 becomes 0600. For
    // a symbolic link these are its target's bits.
    return static_cast<int>(st.st_mode & 07777);
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write fixture %s", qPrintable(path));
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool anyFileHolds(const QString& folder, const QByteArray& needle) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        if (readFile(it.next()).contains(needle))
            return true;
    return false;
}

// The variable alone is not enough: under a TempHome it is still set, but HOME has moved, so the
// answer is false.
bool insidePrivateKeyring() {
    const QString privateHome = qEnvironmentVariable("WITH_KEYRING_HOME");
    return !privateHome.isEmpty() && privateHome == QDir::homePath();
}

} // namespace tallowbay::test
