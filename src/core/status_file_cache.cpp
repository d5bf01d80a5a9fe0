/*
 * Keeps the last bytes found at each path with the object parsed from them, and returns that
 * object until the bytes or their readability change.
 */
#include "core/status_file_cache.h"

#include "core/state_files.h"

#include <QFile>

#include <array>
#include <optional>

namespace tallowbay {

const QJsonObject& StatusFileCache::read(const QString& path) {
    Entry& entry = entries_[path];
    if (entry.encodedPath.isEmpty())
        entry.encodedPath = QFile::encodeName(path);
    std::array<char, stateFileSingleReadBytes> buffer;
    QByteArray larger;
    const std::optional<QByteArrayView> bytes =
        readStateBytes(path, entry.encodedPath.constData(), buffer, larger);
    // An empty file and an unreadable one both leave entry.bytes empty, so readable is compared
    // too; seen forces the first read past this check.
    if (entry.seen && entry.readable == bytes.has_value() &&
        (!bytes || *bytes == QByteArrayView(entry.bytes)))
        return entry.object;

    entry.seen = true;
    entry.readable = bytes.has_value();
    if (bytes) {
        entry.bytes = bytes->toByteArray();
        entry.object = parseStateObject(*bytes);
        ++parses_;
    } else {
        entry.bytes.clear();
        entry.object = QJsonObject();
    }
    return entry.object;
}

} // namespace tallowbay
