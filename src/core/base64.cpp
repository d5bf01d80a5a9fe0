#include "core/base64.h"

namespace tallowbay {

std::optional<QByteArray> decodeBase64Strict(const QString& text) {
    // Qt's decoder, even when told to abort on errors, accepts a text without its padding;
    // requiring that encoding the result gives back the exact text rejects that and every
    // other non-canonical form (white space, URL-safe characters, non-zero unused bits).
    // Characters outside Latin-1 become '?', which is outside the alphabet too.
    const QByteArray encoded = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    if (decoded.decoded.toBase64(QByteArray::Base64Encoding) != encoded)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace tallowbay
