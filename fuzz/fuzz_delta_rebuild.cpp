// Rebuilding an archive from a delta, on arbitrary frames: the frame is decoded against a
// fixed reference into an output whose bound the first two bytes pick. Nothing is written
// past the bound, and a frame that counts as rebuilt carries the digest of what it wrote.
#include "fuzz_support.h"
#include "network/delta_rebuild.h"

#include <QCryptographicHash>

#include <cstddef>
#include <span>

using namespace tallowbay;

namespace {

// The reference of the seed corpus (fuzz/corpus/delta_rebuild was made against it): 64 KiB
// of byte i * 7 % 251.
QByteArray reference() {
    QByteArray bytes(64 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const QByteArray base = reference();
    const qsizetype bound = (static_cast<qsizetype>(data[0]) << 8 | data[1]) * 16;
    const QByteArray frame = fuzz::bytesOf(data + 2, size - 2);
    QByteArray output(bound, '\0');
    const DeltaRebuild rebuilt = rebuildFromDelta(
        std::as_bytes(std::span(base.constData(), static_cast<std::size_t>(base.size()))),
        std::as_bytes(std::span(frame.constData(), static_cast<std::size_t>(frame.size()))),
        std::as_writable_bytes(std::span(output.data(), static_cast<std::size_t>(output.size()))));
    FUZZ_CHECK(rebuilt.bytes >= 0 && rebuilt.bytes <= bound);
    if (rebuilt.decoded)
        FUZZ_CHECK(rebuilt.sha256 ==
                   QCryptographicHash::hash(output.left(rebuilt.bytes), QCryptographicHash::Sha256)
                       .toHex());
    return 0;
}
