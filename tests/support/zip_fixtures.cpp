/*
 * Runs the Python script synchronously and returns the path folder/name.zip that the script was
 * told to write.
 */
#include "support/zip_fixtures.h"

#include <QProcess>

namespace tallowbay::test {

QString zipFixture(const QString& folder, const QString& name) {
    const QString path = folder + QStringLiteral("/") + name + QStringLiteral(".zip");
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(TALLOWBAY_SOURCE_DIR "/tests/support/zip_fixtures.py"),
                QStringLiteral("zip"), name, path});
    // The wait also fails when the interpreter cannot start; qFatal ends the process, so no path
    // is returned.
    if (!tool.waitForFinished(60'000) || tool.exitCode() != 0)
        qFatal("zip_fixtures.py failed for %s: %s", qPrintable(name),
               tool.readAllStandardError().constData());
    return path;
}

} // namespace tallowbay::test
