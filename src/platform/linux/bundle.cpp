/*
 * Turns a bundle directory into the few Info.plist values the program needs, and derives the paths
 * inside a bundle by text alone. The plist is parsed in one forward pass: readBundle walks the
 * top-level dictionary as key and value pairs, and readValue consumes each value. Both share the
 * reader's position, so each value must be left at its end tag for the next key to be found. The
 * running program's own bundle is worked out from its executable path, without opening any plist.
 */
#include "platform/bundle.h"

#include "platform/file_system.h"
#include "platform/regular_file.h"

#include <QDir>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace tallowbay {
namespace {

// Reads one plist value at the reader's current start element. Strings become QString,
// booleans bool, numbers qint64/double; containers are skipped and read as an invalid QVariant.
QVariant readValue(QXmlStreamReader& xml) {
    const auto name = xml.name();
    if (name == QLatin1String("string"))
        return xml.readElementText();
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        // Taken before the skip, because name is a view into the reader's current token.
        const bool value = name == QLatin1String("true");
        xml.skipCurrentElement();
        return value;
    }
    if (name == QLatin1String("integer")) {
        bool ok = false;
        const qint64 v = xml.readElementText().trimmed().toLongLong(&ok);
        // Text that is not wholly a decimal number, such as "12abc", gives an invalid QVariant but
        // no parse error.
        return ok ? QVariant(v) : QVariant();
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        const double v = xml.readElementText().trimmed().toDouble(&ok);
        return ok ? QVariant(v) : QVariant();
    }
    xml.skipCurrentElement();
    return {};
}

} // namespace

std::optional<BundleInfo> readBundle(const QString& path) {
    // Read whole, and only from a small regular file: the bundles looked at include those of
    // other running programs, whose Info.plist could be a FIFO or a link to a device.
    const std::optional<QByteArray> plist =
        readRegularFile(joinPath(path, QStringLiteral("Contents/Info.plist")), infoPlistReadCap);
    if (!plist)
        return std::nullopt;
    QXmlStreamReader xml(*plist);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return std::nullopt;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return std::nullopt;

    BundleInfo info;
    info.path = path;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("key")) {
            xml.skipCurrentElement();
            continue;
        }
        const QString key = xml.readElementText();
        if (!xml.readNextStartElement())
            break;
        // Containers are skipped whole, so a CFBundleIdentifier nested in an inner dictionary is
        // never taken for the bundle's own. When a key repeats, the later accepted value wins.
        const QVariant value = readValue(xml);
        if (key == QLatin1String("CFBundleIdentifier") && value.typeId() == QMetaType::QString)
            info.identifier = value.toString();
        else if (key == QLatin1String("CFBundleShortVersionString"))
            info.shortVersion = value;
        else if (key == QLatin1String("CFBundleExecutable") && value.typeId() == QMetaType::QString)
            info.executableName = value.toString();
    }
    // The loop also stops on malformed XML, so without this check a truncated plist would pass as
    // a bundle with some fields empty.
    if (xml.hasError())
        return std::nullopt;
    return info;
}

QString executablePath() {
    const QString resolved = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return resolved;
}

std::optional<QString> mainBundlePath() {
    // …/Name.app/Contents/MacOS/executable
    const QString macos = QFileInfo(executablePath()).path();
    const QString contents = QFileInfo(macos).path();
    // For /opt/X.app/Contents/MacOS/tool the three steps give /opt/X.app/Contents/MacOS,
    // /opt/X.app/Contents and /opt/X.app.
    const QString bundle = QFileInfo(contents).path();
    if (QFileInfo(macos).fileName() != QLatin1String("MacOS") ||
        QFileInfo(contents).fileName() != QLatin1String("Contents") ||
        !bundle.endsWith(QLatin1String(".app")))
        return std::nullopt;
    return bundle;
}

QString resourcesOf(const QString& bundlePath) {
    return joinPath(bundlePath, QStringLiteral("Contents/Resources"));
}

QString fetchHelperOf(const QString& bundlePath) {
    return joinPath(bundlePath, QStringLiteral("Contents/Helpers/tallowbay-fetch"));
}

QString unpackHelperOf(const QString& bundlePath) {
    return joinPath(bundlePath, QStringLiteral("Contents/Helpers/tallowbay-unpack"));
}

} // namespace tallowbay
