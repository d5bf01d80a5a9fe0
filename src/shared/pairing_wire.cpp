#include "shared/pairing_wire.h"

#include "shared/text_rules.h"

#include <algorithm>

namespace tallowbay {
namespace {

const char hexDigits[] = "0123456789abcdef";

// The JSON text of one code point inside a string, as Qt's writer escapes it: the quote, the
// backslash and the control characters escaped, everything else as UTF-8. Writes to out when
// given; returns the number of bytes either way.
qsizetype encodeJsonCodePoint(char32_t c, char* out) {
    char scratch[6];
    char* o = out ? out : scratch;
    const auto shortEscape = [&](char letter) {
        o[0] = '\\';
        o[1] = letter;
        return qsizetype(2);
    };
    switch (c) {
    case '"':
        return shortEscape('"');
    case '\\':
        return shortEscape('\\');
    case '\b':
        return shortEscape('b');
    case '\f':
        return shortEscape('f');
    case '\n':
        return shortEscape('n');
    case '\r':
        return shortEscape('r');
    case '\t':
        return shortEscape('t');
    default:
        break;
    }
    if (c < 0x20) {
        const char escaped[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xf]};
        std::copy(escaped, escaped + 6, o);
        return 6;
    }
    if (c < 0x80) {
        o[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        o[0] = char(0xc0 | (c >> 6));
        o[1] = char(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        o[0] = char(0xe0 | (c >> 12));
        o[1] = char(0x80 | ((c >> 6) & 0x3f));
        o[2] = char(0x80 | (c & 0x3f));
        return 3;
    }
    o[0] = char(0xf0 | (c >> 18));
    o[1] = char(0x80 | ((c >> 12) & 0x3f));
    o[2] = char(0x80 | ((c >> 6) & 0x3f));
    o[3] = char(0x80 | (c & 0x3f));
    return 4;
}

// Walks the code points of text (valid UTF-16) and encodes each; returns the bytes in all.
qsizetype encodeJsonString(QStringView text, char* out) {
    qsizetype size = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode()))
            c = QChar::surrogateToUcs4(char16_t(c), text.at(++i).unicode());
        size += encodeJsonCodePoint(c, out ? out + size : nullptr);
    }
    return size;
}

} // namespace

QByteArray loginBody(QStringView password) {
    static constexpr char head[] = R"({"password":")";
    static constexpr char tail[] = R"("})";
    const qsizetype headSize = qsizetype(sizeof head) - 1;
    const qsizetype tailSize = qsizetype(sizeof tail) - 1;
    // Sized once: a buffer that grew would leave copies of its first part behind.
    QByteArray body(headSize + encodeJsonString(password, nullptr) + tailSize, Qt::Uninitialized);
    char* out = body.data();
    out = std::copy(head, head + headSize, out);
    out += encodeJsonString(password, out);
    std::copy(tail, tail + tailSize, out);
    return body;
}

bool isUsableToken(const QJsonValue& value) {
    return value.isString() && userPerceivedLength(value.toString()) >= minimumTokenLength;
}

} // namespace tallowbay
