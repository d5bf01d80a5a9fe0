/*
 * Turns an unpack answer into one bounded text line and reads such a line back. The writer makes
 * every refusal reason fit the reader's rules, so both sides must change together. The reader
 * checks the framing first, then the leading word, and accepts nothing it can't match in full.
 */
#include "platform/unpack_answer.h"

namespace tallowbay {
namespace {

constexpr QByteArrayView declaredWord = "declared ";
constexpr QByteArrayView unpackedWord = "unpacked";
constexpr QByteArrayView refusedWord = "refused ";
// Digits of a declared size at most: far above what a zip without Zip64 may declare.
constexpr qsizetype maximumDigits = 18;

} // namespace

QByteArray unpackAnswerLine(const UnpackAnswer& answer) {
    switch (answer.kind) {
    case UnpackAnswer::Kind::declared:
        return declaredWord.toByteArray() + QByteArray::number(answer.declaredBytes) + '\n';
    case UnpackAnswer::Kind::unpacked:
        return unpackedWord.toByteArray() + '\n';
    // Refusal is also the default kind, so an answer nobody filled in is written as a refusal.
    case UnpackAnswer::Kind::refused:
        break;
    }
    QByteArray reason = answer.reason.toUtf8();
    // The reader rejects a second newline; a one-for-one swap keeps the length unchanged.
    for (char& byte : reason)
        if (byte == '\n' || byte == '\r')
            byte = ' ';
    // 1024 - 8 - 1 leaves 1015 bytes for the reason, the last one being for the newline.
    const qsizetype room = maximumUnpackAnswerBytes - refusedWord.size() - 1;
    if (reason.size() > room) {
        reason.truncate(room);
        // Never half a character: drop continuation bytes and the lead byte they follow.
        while (!reason.isEmpty() && (static_cast<uchar>(reason.back()) & 0xC0) == 0x80)
            reason.chop(1);
        // A cut after the first byte of "é" (C3 A9) leaves C3, dropped here; a complete "é" at the
        // cut goes too.
        if (!reason.isEmpty() && static_cast<uchar>(reason.back()) >= 0xC0)
            reason.chop(1);
    }
    return refusedWord.toByteArray() + reason + '\n';
}

std::optional<UnpackAnswer> parseUnpackAnswer(QByteArrayView output) {
    if (output.size() > maximumUnpackAnswerBytes || !output.endsWith('\n'))
        return std::nullopt;
    const QByteArrayView line = output.chopped(1);
    if (line.contains('\n'))
        return std::nullopt;
    UnpackAnswer answer;
    if (line == unpackedWord) {
        answer.kind = UnpackAnswer::Kind::unpacked;
        return answer;
    }
    if (line.startsWith(declaredWord)) {
        const QByteArrayView digits = line.sliced(declaredWord.size());
        // Eighteen digits stay below the qint64 maximum of about 9.2e18, so the conversion below
        // cannot overflow.
        if (digits.isEmpty() || digits.size() > maximumDigits)
            return std::nullopt;
        for (const char digit : digits)
            if (digit < '0' || digit > '9')
                return std::nullopt;
        answer.kind = UnpackAnswer::Kind::declared;
        answer.declaredBytes = digits.toLongLong();
        return answer;
    }
    if (line.startsWith(refusedWord)) {
        answer.kind = UnpackAnswer::Kind::refused;
        answer.reason = QString::fromUtf8(line.sliced(refusedWord.size()));
        return answer;
    }
    return std::nullopt;
}

} // namespace tallowbay
