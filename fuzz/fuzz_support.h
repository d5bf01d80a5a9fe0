#pragma once

// What the fuzz targets share: a check that stops the run with a message, and a private
// scratch folder for parsers that read files.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

// A broken expectation is a finding: abort, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace tallowbay::fuzz {

inline QByteArray bytesOf(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// A folder of this process under $TMPDIR (or /tmp), made on first use and removed with
// everything in it when the process exits normally. The name lives in a plain array, so the
// exit handler never sees a destroyed string.
inline const char* scratchFolder() {
    static char folder[4096];
    if (folder[0] == '\0') {
        const char* base = std::getenv("TMPDIR");
        const std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/tallowbay-fuzz.XXXXXX";
        FUZZ_CHECK(pattern.size() < sizeof folder);
        pattern.copy(folder, pattern.size());
        if (!::mkdtemp(folder)) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
    }
    return folder;
}

// Replaces the content of the file at path with the bytes given; any failure stops the run,
// since the parser would then read something other than the input.
inline void writeWhole(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(::close(fd) == 0);
}

} // namespace tallowbay::fuzz
