#pragma once

#include <QString>

#include <cstddef>
#include <span>

namespace tallowbay {

// A regular file mapped into memory whole, so that a large file is worked on where the page
// cache holds it, never copied into the heap. Unmapped and closed when the object goes.
class MappedFile {
public:
    // The file at path, read-only. Throws PlatformError when it cannot be opened (or is no
    // regular file) or mapped.
    static MappedFile forReading(const QString& path);
    // The existing file at path, opened for writing, emptied and grown to exactly size bytes
    // with its room on disk reserved (so that writing to the mapping never meets a full
    // disk), mapped shared: what is written to bytes() is the file's content. Throws
    // PlatformError when any step fails.
    static MappedFile forWriting(const QString& path, qint64 size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::span<std::byte> writableBytes() { return {data_, size_}; }

private:
    MappedFile(std::byte* data, std::size_t size) : data_(data), size_(size) {}

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace tallowbay
