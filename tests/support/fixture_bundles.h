#pragma once

#include <QList>
#include <QMap>
#include <QString>

// Test bundles for the hand-over and the updater, and what their stand-in executable
// (tests/fixtures/probation_app.cpp) reports about its starts.
namespace tallowbay::test {

// The Info.plist text of a bundle. versionElement is the raw plist value of
// CFBundleShortVersionString ("<string>2.4.5</string>", "<integer>7</integer>"); empty leaves
// the key out.
QByteArray infoPlist(const QString& identifier, const QString& versionElement,
                     const QString& executableName = QStringLiteral("Tallowbay"));

// Assembles bundlePath with that Info.plist, Contents/MacOS/Tallowbay (a copy of executable,
// mode 0755; when executable is empty a small non-executable placeholder instead) and
// Contents/Resources/behaviour holding behaviour.
void makeBundle(const QString& bundlePath, const QString& identifier, const QString& versionElement,
                const QString& executable, const QString& behaviour);

// One start of the stand-in executable, as logged in HOME/fixture-launches.log.
struct FixtureLaunch {
    qint64 pid = 0;
    QString behaviour;
    QString bundle;
};
QList<FixtureLaunch> fixtureLaunches(const QString& home);

// Force-ends every logged start that still runs from inside home (checked through
// /proc/<pid>/exe, so a recycled pid is left alone).
void stopFixtures(const QString& home);

// Every entry below root (relative path → type, permission bits, and content or link
// target), to show that a run left a tree exactly as it was.
QMap<QString, QString> treeSnapshot(const QString& root);

} // namespace tallowbay::test
