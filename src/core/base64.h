#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tallowbay {

// Strict standard Base64 (RFC 4648 section 4): the standard alphabet, padding required, and
// nothing else (no white space, line breaks or URL-safe characters). The unused low bits of
// the last character must be zero, so every byte string has exactly one accepted text.
std::optional<QByteArray> decodeBase64Strict(const QString& text);

} // namespace tallowbay
