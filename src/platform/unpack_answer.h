#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// How the agent asks the bundle's unpack helper (Contents/Helpers/tallowbay-unpack) about one
// release archive, and how the helper answers. The helper is started with one request in its
// arguments:
//   --declared-size ARCHIVE    the bytes the archive's listing declares it unpacks to
//   --unpack ARCHIVE FOLDER    the archive unpacked into FOLDER, its writes confined to it
// and writes one answer line on its standard output, exiting with status 0 only after a
// declared or unpacked answer. Pure functions, without processes.
namespace tallowbay {

inline constexpr char unpackDeclaredSizeOption[] = "--declared-size";
inline constexpr char unpackOption[] = "--unpack";

// The most bytes of an answer, its newline included; the reader takes no more.
inline constexpr qsizetype maximumUnpackAnswerBytes = 1024;

struct UnpackAnswer {
    enum class Kind { declared, unpacked, refused };
    Kind kind = Kind::refused;
    qint64 declaredBytes = 0; // declared: what the listing's entries add up to
    QString reason;           // refused: a short text for the log
};

// The answer as one line: "declared <decimal>", "unpacked" or "refused <reason>", newline
// included. A reason is cut to fit the bound, and its line breaks become spaces.
QByteArray unpackAnswerLine(const UnpackAnswer& answer);

// The answer that output holds: exactly one such line and nothing else; nothing for any
// other output (a partial line, garbage, more than one line, a negative or oversized number).
std::optional<UnpackAnswer> parseUnpackAnswer(QByteArrayView output);

} // namespace tallowbay
