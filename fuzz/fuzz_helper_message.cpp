// The agent's reading of its fetch helper's output, on arbitrary bytes: the stream is cut into
// lines with the line reader (in chunks whose size the first byte picks, as pipes deliver
// them) and each line is parsed as a message, and as a request for the helper's own side.
// No line longer than the bound comes out, progress stays a percentage, and whatever parses
// writes back to a line that parses to the same message; a result read as an operation's
// result writes back to the same result.
#include "fuzz_support.h"
#include "shared/helper_protocol.h"

#include <algorithm>

using namespace tallowbay;

namespace {

// A result read as an operation's writes back to a line that reads as the same result.
void checkResult(const HelperResult& result) {
    const auto again = [](const QByteArray& line) {
        const HelperMessage message = parseHelperMessage(line);
        FUZZ_CHECK(std::holds_alternative<HelperResult>(message));
        return std::get<HelperResult>(message);
    };
    if (const std::optional<ManifestResult> manifest = readHelperResult<ManifestResult>(result))
        FUZZ_CHECK(readHelperResult<ManifestResult>(again(helperResultLine(*manifest)))->body ==
                   manifest->body);
    if (const std::optional<PairResult> pair = readHelperResult<PairResult>(result)) {
        const std::optional<PairResult> back =
            readHelperResult<PairResult>(again(helperResultLine(*pair)));
        FUZZ_CHECK(back && back->tokens.writeToken == pair->tokens.writeToken &&
                   back->tokens.workerToken == pair->tokens.workerToken);
    }
    if (readHelperResult<FileResult>(result))
        FUZZ_CHECK(readHelperResult<FileResult>(again(helperResultLine(FileResult{}))));
}

void checkMessage(const QByteArray& line) {
    const HelperMessage message = parseHelperMessage(line);
    if (const auto* step = std::get_if<HelperProgress>(&message)) {
        FUZZ_CHECK(step->percent >= 0 && step->percent <= 100);
        const HelperMessage again = parseHelperMessage(helperProgressLine(step->percent));
        FUZZ_CHECK(std::get_if<HelperProgress>(&again)->percent == step->percent);
    } else if (const auto* result = std::get_if<HelperResult>(&message)) {
        checkResult(*result);
    } else if (const auto* failure = std::get_if<HelperFailure>(&message)) {
        FUZZ_CHECK(failure->validator.isEmpty() || isUsableValidator(failure->validator));
        const HelperMessage again = parseHelperMessage(helperFailureLine(*failure));
        FUZZ_CHECK(std::holds_alternative<HelperFailure>(again));
        FUZZ_CHECK(std::get<HelperFailure>(again).verdict == failure->verdict);
        FUZZ_CHECK(std::get<HelperFailure>(again).detail == failure->detail);
        FUZZ_CHECK(std::get<HelperFailure>(again).validator == failure->validator);
    }
}

void checkRequest(const QByteArray& line) {
    const std::optional<HelperRequest> request = parseHelperRequest(line);
    if (!request || !request->password.isValidUtf16())
        return;
    const std::optional<HelperRequest> again = parseHelperRequest(helperRequestLine(*request));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->operation == request->operation);
    FUZZ_CHECK(again->origin == request->origin && again->url == request->url);
    FUZZ_CHECK(again->saveTo == request->saveTo && again->sha256 == request->sha256);
    FUZZ_CHECK(again->limit == request->limit);
    FUZZ_CHECK(again->offset == request->offset && again->ifRange == request->ifRange);
    FUZZ_CHECK(again->offset >= 0 && again->offset <= again->limit);
    FUZZ_CHECK(again->password == request->password);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const qsizetype chunk = std::max<qsizetype>(1, data[0]) * 64;
    const QByteArray stream = fuzz::bytesOf(data + 1, size - 1);
    HelperLineReader reader;
    for (qsizetype at = 0; at < stream.size() && !reader.overflowed(); at += chunk) {
        reader.add(stream.mid(at, chunk));
        while (const std::optional<QByteArray> line = reader.takeLine()) {
            FUZZ_CHECK(line->size() < maximumHelperLineBytes);
            FUZZ_CHECK(!line->contains('\n'));
            checkMessage(*line);
            checkRequest(*line);
        }
    }
    return 0;
}
