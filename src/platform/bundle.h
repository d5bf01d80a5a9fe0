#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace tallowbay {

// What the program reads of an application bundle's Contents/Info.plist.
struct BundleInfo {
    QString path;           // the ".app" directory
    QString identifier;     // CFBundleIdentifier; empty when missing
    QVariant shortVersion;  // CFBundleShortVersionString: a QString when a <string>, else other
    QString executableName; // CFBundleExecutable
};

// The most readBundle reads of an Info.plist; a larger one counts as unreadable.
inline constexpr qint64 infoPlistReadCap = 1024 * 1024;

// Reads the bundle at path; no value when it has no readable Info.plist with a dictionary.
std::optional<BundleInfo> readBundle(const QString& path);

// The running executable's own file (resolved from /proc/self/exe on Linux).
QString executablePath();

// The ".app" directory that contains the running executable (…/X.app/Contents/MacOS/exe);
// no value when the executable does not lie in a bundle.
std::optional<QString> mainBundlePath();

// The bundle's Resources directory: bundle + "Contents/Resources".
QString resourcesOf(const QString& bundlePath);

// The bundle's fetch helper, the program that does the network work of one operation:
// bundle + "Contents/Helpers/tallowbay-fetch".
QString fetchHelperOf(const QString& bundlePath);

// The bundle's unpack helper, the program that lists and unpacks one release archive:
// bundle + "Contents/Helpers/tallowbay-unpack".
QString unpackHelperOf(const QString& bundlePath);

} // namespace tallowbay
