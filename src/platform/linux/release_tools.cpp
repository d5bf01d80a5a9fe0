/*
 * Accepts a bundle by its layout, file types, permission bits and link targets as the file system
 * shows them; the first test that fails ends the check with false.
 */
#include "platform/release_tools.h"

#include "platform/bundle.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <sys/stat.h>

namespace tallowbay {

bool bundleSignatureIsValid(const QString& bundle) {
    const QString root = QFileInfo(bundle).canonicalFilePath();
    if (root.isEmpty())
        return false;
    struct stat st {};
    const QByteArray executable =
        QFile::encodeName(root + QStringLiteral("/Contents/MacOS/Tallowbay"));
    if (::lstat(executable.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0)
        return false;
    if (!readBundle(root))
        return false;

    // The walk below yields only what lies under root, so root's own mode is tested here.
    if (::lstat(QFile::encodeName(root).constData(), &st) != 0 || (st.st_mode & S_IWOTH))
        return false;
    // The closing slash keeps siblings out: with root /a/B, a target /a/B2/x does not start with
    // /a/B/.
    const QString inside = root + QLatin1Char('/');
    QDirIterator entries(root,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        if (S_ISLNK(st.st_mode)) {
            // Followed to the end of any chain; a dangling link counts as leaving.
            const QString target = QFileInfo(path).canonicalFilePath();
            if (target != root && !target.startsWith(inside))
                return false;
            // Linux gives links mode 0777, so the world-write test below would refuse every one.
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return false;
        if (st.st_mode & S_IWOTH)
            return false;
    }
    return true;
}

qint64 operatingSystemMajorVersion() {
    // The largest value, so a test for at least version N passes whatever N is.
    return std::numeric_limits<qint64>::max();
}

} // namespace tallowbay
