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

} // namespace tallowbay::test
