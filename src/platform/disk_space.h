#pragma once

#include <QString>
#include <QtGlobal>

// What a file system has room for, so that a download or a copy that cannot fit is refused
// before it starts rather than when the disk runs full halfway.
namespace tallowbay {

struct FileSystemRoom {
    qint64 freeBytes = 0;  // what an unprivileged writer may still write
    qint64 blockBytes = 0; // the unit the file system allocates in
};

// The room on the file system that holds path (which must exist). Throws PlatformError.
FileSystemRoom roomAt(const QString& path);

// Whether the two existing paths lie on the same file system, so that a rename moves one
// beside the other without a copy. Symbolic links are not followed. Throws PlatformError.
bool onSameFileSystem(const QString& first, const QString& second);

// Bytes a copy of the tree at path takes on a file system that allocates blockBytes at a
// time: each regular file's size rounded up to whole blocks, one block for every folder and
// symbolic link. Links are not followed. Throws PlatformError.
qint64 copiedTreeBytes(const QString& path, qint64 blockBytes);

} // namespace tallowbay
