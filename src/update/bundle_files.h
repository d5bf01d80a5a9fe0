#pragma once

#include <QString>

// File operations of the hand-over and the bundle swap. Each throws PlatformError with the
// system's message; none follows a symbolic link it is asked to remove, move or copy over.
namespace tallowbay {

// Removes a file, a symbolic link (not its target) or a whole directory tree.
void removeItem(const QString& path);

// The same as a clean-up step: nothing there, or a tree that cannot go, is no error.
void removeItemQuietly(const QString& path) noexcept;

// Renames from to to; fails when to already exists. Across file systems the tree is copied
// (modes and symbolic links kept) and the source removed afterwards.
void moveItem(const QString& from, const QString& to);

// Copies a regular file to a path that must not exist yet, keeping its permission bits.
void copyFile(const QString& from, const QString& to);

// Whether the directory at path may be written by this process (access(2) with W_OK, which
// also reports a read-only mount).
bool isWritableDirectory(const QString& path);

} // namespace tallowbay
