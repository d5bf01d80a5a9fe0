#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <span>
#include <sys/types.h>

// Opening files that must be regular files. A FIFO or a device standing where a file is
// expected would otherwise block open() or read() for good, or deliver endless data.
namespace tallowbay {

// Opens path (encoded file name) with the open(2) flags given, mode applying with O_CREAT, and
// keeps the descriptor only when it refers to a regular file; symbolic links are followed.
// The open itself never waits: it is made non-blocking, checked with fstat on the descriptor
// (no window between check and use), and switched back to blocking mode when kept. Returns a
// close-on-exec descriptor, or none with errno set (EINVAL for anything but a regular file).
UniqueFd openRegularFile(const char* path, int flags, mode_t mode = 0) noexcept;

// The content of the regular file at path, when it holds at most cap bytes. No value when it
// cannot be opened or read, is not a regular file, or holds more: the reported size is not
// trusted, reading stops once cap + 1 bytes have arrived.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 cap);

// One attempt to read a small file whole into buffer with a single read: open, read at offset
// 0, close, and nothing else, for files read again and again (a service's status every few
// seconds). Neither the open nor the read waits (non-blocking descriptor). Reading at an offset
// refuses what is no file at all: a FIFO, a socket or a terminal fails (ESPIPE), a directory
// too (EISDIR).
struct SmallRead {
    enum class Outcome {
        whole,    // the file's content is the first size bytes of buffer
        tooLarge, // the read filled buffer: the file may hold more, or be a device that
                  // never ends; only a reader that checks what the file is can tell
        failed,   // missing, unreadable or not a file: there is nothing to read
    };
    Outcome outcome = Outcome::failed;
    std::size_t size = 0;
};
SmallRead readSmallFile(const char* path, std::span<char> buffer) noexcept;

} // namespace tallowbay
