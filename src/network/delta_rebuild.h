#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <span>

// Rebuilding a release archive from a delta: the delta is one zstd frame that decodes to the
// new archive with the old archive as its reference (a prefix, in zstd's terms).
namespace tallowbay {

// The largest window a delta may need: 2^28 bytes, what the release tool makes them with.
inline constexpr int maximumDeltaWindowLog = 28;

struct DeltaRebuild {
    bool decoded = false;    // the frame decoded whole, within the output's bound
    QString problem;         // why not, for the log
    qint64 bytes = 0;        // bytes written to the output
    QByteArray sha256;       // lower-case hex digest of those bytes (when decoded)
    qint64 decoderBytes = 0; // memory the decoding context held at the end
};

// Decodes delta, exactly one zstd frame and nothing after it, against reference into output,
// which bounds what it may decode to: a frame that decodes to more, needs a window past
// 2^maximumDeltaWindowLog, is damaged or cut short is not decoded. Hashes the output as it is
// written. Apart from a small decoding context nothing is allocated: the frame's history is
// the output itself.
DeltaRebuild rebuildFromDelta(std::span<const std::byte> reference,
                              std::span<const std::byte> delta, std::span<std::byte> output);

// The same with files, each mapped whole: base (the reference) and delta are read; output, an
// existing file, becomes exactly size bytes long and receives what the frame decodes to.
// Throws PlatformError when a file cannot be opened, sized or mapped.
DeltaRebuild rebuildFileFromDelta(const QString& base, const QString& delta, const QString& output,
                                  qint64 size);

} // namespace tallowbay
