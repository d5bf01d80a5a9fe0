#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <optional>
#include <span>

namespace tallowbay {

// The most readJSON reads of a file. State files hold a few small objects; anything larger
// is not one of ours, and reading it whole would only cost memory.
inline constexpr qint64 stateFileReadCap = 4 * 1024 * 1024;
// State files smaller than this are read with a single read into a buffer on the stack; the
// supervisor reads the services' status files on every tick.
inline constexpr std::size_t stateFileSingleReadBytes = 4096;

// Reads the JSON state file at path. Never fails: a missing, unreadable or malformed file,
// or one whose top level is not an object, reads as the empty object.
QJsonObject readJSON(const QString& path);

// The bytes readJSON reads of the state file at path (encodedPath: the same, encoded): a view
// into buffer when they fit there (one read), else into larger (a regular file of at most
// stateFileReadCap bytes); none when nothing can be read.
std::optional<QByteArrayView> readStateBytes(const QString& path, const char* encodedPath,
                                             std::span<char> buffer, QByteArray& larger);

// The object that readJSON makes of a file's bytes: the empty object unless bytes are valid
// UTF-8 holding a JSON text whose top level is an object.
QJsonObject parseStateObject(QByteArrayView bytes);

// Writes object as the whole content of path: compact JSON with sorted keys, replaced
// atomically (a reader sees the old or the new complete file), permissions 0600, missing
// directories created 0700. Throws PlatformError; a failure to set the permissions still
// leaves the new content in place.
void atomicJSON(const QJsonObject& object, const QString& path);

// Serialisation used by atomicJSON: compact, keys sorted, the same bytes for the same object.
QByteArray serialiseJSON(const QJsonObject& object);

// Whether a service configuration file is there: a regular file, directly or through a
// symbolic link. Anything else at the path (a directory, a FIFO, a device) counts as
// missing, so the agent never starts a service on a configuration it could not read. One
// stat(2) of the path; the supervisor asks on every tick.
bool configurationExists(const QString& path);
// The same for a path encoded for the file system (QFile::encodeName).
bool configurationExists(const QByteArray& encodedPath);

// The start of the name of a hidden working file that a writer keeps beside path while it
// replaces path: "." + file name + "." + kind + "-" + this process's id + "-", to be completed
// by a random suffix. Kinds: "tmp" (the new content before its rename) and "previous" (a link
// to the old content, put back when a write fails). The process id lets a later writer tell
// the leftovers of a writer that was killed from the files of one still at work.
QString workingFilePrefix(const QString& path, const char* kind);

// Removes the hidden working files beside path that ended writers left behind (one killed
// between creating such a file and renaming or removing it). Files of writers that still run,
// and every other file, stay. Errors are ignored. Every atomic write of path calls it first,
// so at most the leftovers of the last killed writer of a file lie beside it.
void removeLeftoversOf(const QString& path) noexcept;

// Writes an empty file atomically, ignoring every error (the drain marker).
void writeEmptyMarker(const QString& path) noexcept;

} // namespace tallowbay
