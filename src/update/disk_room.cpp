/*
 * Turns sizes into a silent pass or a logged refusal: both checks read the free space of the
 * folder's file system and end in one comparison, in which exactly enough room passes.
 */
#include "update/disk_room.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/disk_space.h"

#include <QFileInfo>

#include <algorithm>

namespace tallowbay {
namespace {

void refuseUnlessRoom(const QString& folder, const FileSystemRoom& room, qint64 needed,
                      const QString& purpose) {
    if (room.freeBytes >= needed)
        return;
    qCWarning(updateLog).noquote()
        << "not enough room in" << folder << "for" << purpose << "- needed" << needed
        << "bytes, free" << room.freeBytes << "bytes";
    throw UpdateError(UpdateError::unavailable);
}

} // namespace

qint64 roomBeforeDownload(const Release& release, qint64 keptBytes) {
    // Clamped so that the rest never goes negative: of 100 bytes, 30 kept leave 70, and 130 kept
    // leave 0, not -30.
    const qint64 rest = release.size - std::clamp<qint64>(keptBytes, 0, release.size);
    return rest + maximumUnpackedBytes;
}

void requireRoom(const QString& folder, qint64 needed, const QString& purpose) {
    refuseUnlessRoom(folder, roomAt(folder), needed, purpose);
}

void requireRoomForIncomingCopy(const QString& staged, const QString& target) {
    const QString folder = QFileInfo(target).path();
    if (onSameFileSystem(staged, folder))
        return;
    const FileSystemRoom room = roomAt(folder);
    // Measured with the block size of the receiving file system, not the staging area's.
    refuseUnlessRoom(folder, room, copiedTreeBytes(staged, room.blockBytes),
                     QStringLiteral("the copy of ") + staged);
}

} // namespace tallowbay
