#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace tallowbay::test {

// Points HOME at a fresh temporary directory for its lifetime, and back afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir_.path(); }
    bool isValid() const { return dir_.isValid(); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_;
};

// Octal POSIX permission bits of a path (0700, 0600, …), or -1 when it cannot be read.
int permissionBits(const QString& path);

// Writes bytes to path (creating parent folders), for fixtures.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// Whether any file under folder, hidden ones included, holds needle (for checks that a
// secret was written nowhere; the needle itself is never printed).
bool anyFileHolds(const QString& folder, const QByteArray& needle);

// Whether this process runs inside tests/support/with-keyring, whose private secret service
// is the only one a test may write to, lock or stop.
bool insidePrivateKeyring();

} // namespace tallowbay::test
