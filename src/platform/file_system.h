#pragma once

#include <QString>

// File and path operations shared by every layer. Each one that can fail throws
// PlatformError with the system's message; none follows a symbolic link it is asked to
// remove, move or copy over.
namespace tallowbay {

// Joins path components with exactly one "/" between them.
QString joinPath(const QString& base, const QString& component);

// The user's home directory, no trailing slash. Read afresh on each call, so that a test can
// point HOME at a temporary directory.
QString homeDirectory();

// Makes a relative HOME absolute (against the current directory), once at process start, so
// that every location derived from it, and the environment of every child, stays right when
// a child runs in another directory. An unset, empty or absolute HOME is left as it is.
void makeHomeAbsolute();

// Creates path and every missing parent, each new directory with permissions 0700. Existing
// directories are left unchanged.
void makeDirectories(const QString& path);

// Removes a file, a symbolic link (not its target) or a whole directory tree, of any depth.
// Every step goes through the descriptor of the directory it works in, so a directory
// swapped for a link during the walk cannot lead it elsewhere; the walk holds a few
// descriptors whatever the depth. It goes on past what cannot be removed and reports the
// first error. A missing path is an error.
void removeItem(const QString& path);

// The same as a clean-up step, as a file manager would remove: it goes on past what cannot
// be removed, and a missing path or a tree that cannot go is no error.
void removeQuietly(const QString& path) noexcept;

// Renames from to to; fails when to already exists. Across file systems the tree is copied
// (modes and symbolic links kept) and the source removed afterwards.
void moveItem(const QString& from, const QString& to);

// Copies a regular file to a path that must not exist yet, keeping its permission bits.
void copyFile(const QString& from, const QString& to);

// Whether the directory at path may be written by this process (access(2) with W_OK, which
// also reports a read-only mount).
bool isWritableDirectory(const QString& path);

} // namespace tallowbay
