#include "network/delta_rebuild.h"

#include "platform/mapped_file.h"
#include "platform/platform_error.h"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>

// The decoder's stable output buffer is part of libzstd's experimental interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace tallowbay {
namespace {

// Frame bytes handed to the decoder at a time, so that the digest follows the output while it
// is still in the cache.
constexpr std::size_t inputStep = 1024 * 1024;

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

QString zstdProblem(std::size_t code) {
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace

DeltaRebuild rebuildFromDelta(std::span<const std::byte> reference,
                              std::span<const std::byte> delta, std::span<std::byte> output) {
    DeltaRebuild result;
    const std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder(ZSTD_createDCtx());
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!decoder || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        result.problem = QStringLiteral("cannot set up the decoder");
        return result;
    }
    // The output is the frame's whole history, so the decoder keeps no window of its own;
    // the reference is used where it lies, never copied.
    for (const std::size_t code :
         {ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, maximumDeltaWindowLog),
          ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1),
          ZSTD_DCtx_refPrefix(decoder.get(), reference.data(), reference.size())})
        if (ZSTD_isError(code)) {
            result.problem = zstdProblem(code);
            return result;
        }

    ZSTD_outBuffer out{output.data(), output.size(), 0};
    std::size_t hashed = 0;
    std::size_t consumed = 0;
    std::size_t remaining = 1; // the decoder's hint: 0 once the frame is complete
    while (remaining != 0) {
        const std::size_t end = std::min(delta.size(), consumed + inputStep);
        ZSTD_inBuffer in{delta.data(), end, consumed};
        const std::size_t outBefore = out.pos;
        const std::size_t inBefore = consumed;
        remaining = ZSTD_decompressStream(decoder.get(), &out, &in);
        consumed = in.pos;
        if (ZSTD_isError(remaining)) {
            // With the output full, the only way on is past the bound.
            result.problem =
                ZSTD_getErrorCode(remaining) == ZSTD_error_dstSize_tooSmall
                    ? QStringLiteral("the frame decodes to more than %1 bytes").arg(output.size())
                    : zstdProblem(remaining);
            result.bytes = static_cast<qint64>(out.pos);
            return result;
        }
        EVP_DigestUpdate(digest.get(), output.data() + hashed, out.pos - hashed);
        hashed = out.pos;
        if (remaining == 0)
            break;
        // The decoder moves on whenever it has input and room; without either, it is stuck.
        if (out.pos == outBefore && consumed == inBefore) {
            result.problem =
                out.pos == out.size
                    ? QStringLiteral("the frame decodes to more than %1 bytes").arg(output.size())
                    : QStringLiteral("the frame is cut short");
            result.bytes = static_cast<qint64>(out.pos);
            return result;
        }
    }
    result.bytes = static_cast<qint64>(out.pos);
    result.decoderBytes = static_cast<qint64>(ZSTD_sizeof_DCtx(decoder.get()));
    if (consumed != delta.size()) {
        result.problem = QStringLiteral("%1 bytes follow the frame").arg(delta.size() - consumed);
        return result;
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), hash, &length) != 1) {
        result.problem = QStringLiteral("cannot compute SHA-256");
        return result;
    }
    result.sha256 =
        QByteArray(reinterpret_cast<const char*>(hash), static_cast<qsizetype>(length)).toHex();
    result.decoded = true;
    return result;
}

DeltaRebuild rebuildFileFromDelta(const QString& base, const QString& delta, const QString& output,
                                  qint64 size) {
    const MappedFile reference = MappedFile::forReading(base);
    const MappedFile frame = MappedFile::forReading(delta);
    MappedFile target = MappedFile::forWriting(output, size);
    return rebuildFromDelta(reference.bytes(), frame.bytes(), target.writableBytes());
}

} // namespace tallowbay
