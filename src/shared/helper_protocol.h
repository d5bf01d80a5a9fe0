#pragma once

#include "shared/pairing_wire.h"
#include "shared/update_error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <variant>

// How the agent and its fetch helper talk over the helper's standard input and output: the
// agent writes one request as one line of compact JSON (the admin password of a pairing
// travels in it, never in arguments or the environment), and the helper answers with lines
// of compact JSON: any number of progress lines, then exactly one result or one failure.
// Pure functions, without pipes or processes.
namespace tallowbay {

// The most bytes one line of either side may have, its newline included. The longest line
// is a result carrying a manifest (16 KiB, as Base64); the request carries a password.
inline constexpr qsizetype maximumHelperLineBytes = 64 * 1024;

// The most bytes of UTF-8 a download's validator (its ETag or Last-Modified) may have. A
// longer one counts as absent: the bytes it names are not kept, since neither a protocol line
// nor a kept record carries it. Header bytes are read as Latin-1, so each byte above 0x7F
// counts twice.
inline constexpr qsizetype maximumValidatorBytes = 1024;

// Whether validator may name kept bytes: it is not empty and within maximumValidatorBytes.
bool isUsableValidator(const QString& validator);

// What a download's answer identified its file by: its ETag header, or else its Last-Modified
// header (the raw bytes of each, read as Latin-1), where one that is not usable counts as
// absent; empty when neither is.
QString downloadValidator(const QByteArray& etag, const QByteArray& lastModified);

// One operation of the helper. Which fields an operation uses:
//   manifest: origin, extraCaFile, url, limit, requestTimeoutMs, resourceTimeoutMs
//   download: the same (limit is the archive's declared size) plus saveTo, sha256, offset,
//             ifRange
//   pair:     origin, extraCaFile, requestTimeoutMs, password
//   rebuild:  origin, extraCaFile, the time-outs (unused), saveTo, sha256, limit (the
//             archive's declared size), base, delta; nothing is fetched
struct HelperRequest {
    enum class Operation { manifest, download, pair, rebuild };
    Operation operation = Operation::manifest;
    QString origin;      // the web console's origin text
    QString extraCaFile; // PEM of a development CA trusted besides the system's; may be empty
    QString url;         // manifest, download: what is fetched
    QString saveTo;      // download: the file the body goes to (it exists, empty)
    QString sha256;      // download: the expected digest, lower-case hex
    // download: bytes of the archive saveTo already holds (kept from an earlier attempt), at
    // most limit; the helper asks only for the rest, if the file is still the one ifRange
    // names (its ETag or Last-Modified; empty: the server named none, and the digest alone
    // decides). 0: the whole archive.
    qint64 offset = 0;
    QString ifRange;
    qint64 limit = 0;                // bytes of a body taken at most; for a download its exact size
    int requestTimeoutMs = 30'000;   // a transfer idle this long fails
    int resourceTimeoutMs = 300'000; // a fetch taking longer fails
    QString password;                // pair: the admin password
    QString base;                    // rebuild: the archive the delta refers to (read only)
    QString delta;                   // rebuild: the downloaded delta (read only)
};

// The request as one line, newline included. A password must be valid UTF-16 (no lone
// surrogate); its text is in the returned buffer only, which the caller wipes.
QByteArray helperRequestLine(const HelperRequest& request);
// The request of one line (with or without its newline); nothing for a line that is not a
// well-formed request.
std::optional<HelperRequest> parseHelperRequest(const QByteArray& line);

// How a helper's operation failed: one of the program's own verdicts, or `failed`, the
// operation could not be carried out (network, TLS, time-out, a file), with its text.
struct HelperFailure {
    std::optional<UpdateError::Case> verdict; // none: failed
    QString detail;                           // for the log; never holds a secret
    // A download's: what the server identified the archive by (downloadValidator), so that a
    // later attempt can ask for the rest of it; empty when unknown. One that is not usable is
    // left out of the failure's line and counts as absent when a line is read.
    QString validator = {};
};

struct HelperProgress {
    int percent = 0;
};

// The result of each operation, as its result line carries it.
struct ManifestResult {
    QByteArray body; // the answer's body, as Base64 in "body"
};
struct PairResult {
    PairingTokens tokens; // "write_token" and "worker_token", each a usable token
};
// A download's or a rebuild's: the file the request named holds the archive, of its declared
// size and digest; the line carries no members.
struct FileResult {};

// A result line as read, before it is taken as the result of the operation that was asked
// for (readHelperResult).
struct HelperResult {
    QJsonObject values;
};

// A line that is none of the three (garbage, an unknown kind, a value of the wrong type).
struct HelperGarbage {};

using HelperMessage = std::variant<HelperProgress, HelperResult, HelperFailure, HelperGarbage>;

QByteArray helperProgressLine(int percent);
QByteArray helperResultLine(const ManifestResult& result);
QByteArray helperResultLine(const PairResult& result);
QByteArray helperResultLine(const FileResult& result);
QByteArray helperFailureLine(const HelperFailure& failure);
HelperMessage parseHelperMessage(const QByteArray& line);

// The result line taken as a Result (ManifestResult, PairResult or FileResult); nothing when
// its members are not exactly those of a Result with values of their kinds: a body that is not
// canonical Base64, a token that is not usable, a member too many or missing.
template <typename Result> std::optional<Result> readHelperResult(const HelperResult& result);
template <> std::optional<ManifestResult> readHelperResult(const HelperResult& result);
template <> std::optional<PairResult> readHelperResult(const HelperResult& result);
template <> std::optional<FileResult> readHelperResult(const HelperResult& result);

// Splits a stream of bytes into lines of at most maximumHelperLineBytes: bytes are added as
// they arrive, complete lines are taken one at a time. A line that grows past the bound
// makes the stream unusable (overflowed), without holding more than the bound meanwhile.
class HelperLineReader {
public:
    void add(const QByteArray& bytes);
    // The next complete line without its newline, if there is one.
    std::optional<QByteArray> takeLine();
    bool overflowed() const { return overflowed_; }
    // Bytes of an unfinished last line.
    bool hasPartialLine() const { return !pending_.isEmpty(); }

private:
    QByteArray pending_;
    bool overflowed_ = false;
};

} // namespace tallowbay
