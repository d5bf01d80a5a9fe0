/*
 * Asks a separate helper program for a release archive's declared size or for its unpacking, and
 * turns each way the run can end into a result or an exception. Both public functions go through
 * ask, differing in the option passed and the kind of answer they accept. Each call blocks until
 * the helper has ended or its deadline has passed.
 */
#include "update/unpacking.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/platform_error.h"
#include "platform/program_runner.h"
#include "platform/unpack_answer.h"

namespace tallowbay {
namespace {

// Runs the helper with arguments and gives its answer when it is of the kind expected.
UnpackAnswer ask(const QString& helper, const QStringList& arguments,
                 std::chrono::milliseconds deadline, UnpackAnswer::Kind expected) {
    const ProgramRun result =
        runProgram({helper, arguments, std::nullopt, {}}, deadline, maximumUnpackAnswerBytes);
    switch (result.outcome) {
    case ProgramRun::Outcome::couldNotStart:
        throw PlatformError(result.failure.toStdString());
    // Neither outcome says anything about the archive itself, so the error is unavailable rather
    // than invalidApp.
    case ProgramRun::Outcome::deadlinePassed:
    case ProgramRun::Outcome::ended:
        qCWarning(updateLog) << "the unpack helper did not finish";
        throw UpdateError(UpdateError::unavailable);
    case ProgramRun::Outcome::outputTooLarge:
        qCWarning(updateLog) << "the unpack helper wrote more than its answer";
        throw UpdateError(UpdateError::invalidApp);
    case ProgramRun::Outcome::exited:
        break;
    }
    // The answer is parsed before the exit status is looked at, so that a refusal's reason reaches
    // the log even when the helper exits with an error.
    const std::optional<UnpackAnswer> answer = parseUnpackAnswer(result.output);
    if (answer && answer->kind == UnpackAnswer::Kind::refused) {
        qCWarning(updateLog) << "the unpack helper refused the archive:" << answer->reason;
        throw UpdateError(UpdateError::invalidApp);
    }
    // Status and answer must both fit: an expected answer with exit status 1 is rejected, and so
    // is a declared size in reply to an unpack request.
    if (result.exitStatus != 0 || !answer || answer->kind != expected) {
        qCWarning(updateLog) << "the unpack helper ended without an answer, exit status"
                             << result.exitStatus;
        throw UpdateError(UpdateError::invalidApp);
    }
    return *answer;
}

} // namespace

qint64 declaredUnpackedBytes(const QString& helper, const QString& archive,
                             std::chrono::milliseconds deadline) {
    // ask returns only an answer of the declared kind, so declaredBytes is read from no other.
    return ask(helper, {QLatin1String(unpackDeclaredSizeOption), archive}, deadline,
               UnpackAnswer::Kind::declared)
        .declaredBytes;
}

void unpackReleaseArchive(const QString& helper, const QString& archive, const QString& folder,
                          std::chrono::milliseconds deadline) {
    (void)ask(helper, {QLatin1String(unpackOption), archive, folder}, deadline,
              UnpackAnswer::Kind::unpacked);
}

} // namespace tallowbay
