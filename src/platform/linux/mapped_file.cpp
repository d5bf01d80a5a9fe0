#include "platform/mapped_file.h"

#include "platform/platform_error.h"
#include "platform/regular_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tallowbay {
namespace {

// Maps size bytes of fd; an empty file has nothing to map.
std::byte* mapOrThrow(int fd, std::size_t size, int protection, const QString& path) {
    if (size == 0)
        return nullptr;
    void* data = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
        throwSystemError(QStringLiteral("cannot map"), path, errno);
    return static_cast<std::byte*>(data);
}

} // namespace

MappedFile MappedFile::forReading(const QString& path) {
    const UniqueFd fd = openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0)
        throwSystemError(QStringLiteral("cannot open"), path, errno);
    const auto size = static_cast<std::size_t>(status.st_size);
    // The mapping stays valid once the descriptor is closed.
    return MappedFile(mapOrThrow(fd.get(), size, PROT_READ, path), size);
}

MappedFile MappedFile::forWriting(const QString& path, qint64 size) {
    if (size < 0)
        throwSystemError(QStringLiteral("cannot size"), path, EINVAL);
    // Read and write: a shared writable mapping needs both.
    const UniqueFd fd = openRegularFile(QFile::encodeName(path).constData(), O_RDWR);
    if (!fd)
        throwSystemError(QStringLiteral("cannot open for writing"), path, errno);
    if (::ftruncate(fd.get(), 0) != 0)
        throwSystemError(QStringLiteral("cannot empty"), path, errno);
    if (size > 0) {
        // Without reserved room, a full disk would show as SIGBUS on a write to the mapping.
        if (const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); error != 0)
            throwSystemError(QStringLiteral("cannot reserve room for"), path, error);
    }
    const auto bytes = static_cast<std::size_t>(size);
    return MappedFile(mapOrThrow(fd.get(), bytes, PROT_READ | PROT_WRITE, path), bytes);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    if (data_)
        ::munmap(data_, size_);
}

} // namespace tallowbay
