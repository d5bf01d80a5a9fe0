#pragma once

#include "core/errors.h"
#include "platform/platform_error.h"
#include "shared/helper_protocol.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

// The agent's side of the fetch helper: the bundle's short-lived program that does the
// network work of one operation, so that the agent itself never loads the TLS and network
// libraries.
namespace tallowbay {

// The helper's verdict on an operation (an answer refused, a download that does not match),
// with its detail for the log: the status the server answered, the bytes that came.
class HelperVerdict : public UpdateError {
public:
    HelperVerdict(Case verdict, QString detailText)
        : UpdateError(verdict), detail(std::move(detailText)) {}
    QString detail;
};

// A plain failure of the helper (the network, TLS, a time-out, a file), with what the server
// identified a download's archive by, when the answer said so before the failure.
class HelperFailed : public PlatformError {
public:
    HelperFailed(const QString& detail, QString validatorText)
        : PlatformError(detail.toStdString()), validator(std::move(validatorText)) {}
    QString validator;
};

// Runs request in the helper program at helperPath and gives its result line. The request
// goes to the helper's standard input (with a password in it, never in its arguments or
// environment); the helper's one argument is the agent's diagnostic log, which it appends to;
// progress percentages go to progress as they come. Throws HelperVerdict (an UpdateError) with
// the helper's verdict, HelperFailed (a PlatformError) with the helper's text for a plain
// failure, and PlatformError when the helper cannot be started, crashes, ends without an
// answer, writes anything that is not the protocol, or is still running at the deadline. The
// helper's whole process group is killed once the call is over, at the deadline, and when the
// application quits. The call also ends, with a PlatformError, when owner (the object whose
// operation it is) is destroyed: a task still waiting then resumes and unwinds instead of
// staying suspended for good. Main thread only; the wait never blocks it.
QCoro::Task<HelperResult> runFetchHelper(const QObject& owner, QString helperPath,
                                         HelperRequest request, std::chrono::milliseconds deadline,
                                         std::function<void(int percent)> progress = {});

// runFetchHelper, with its result taken as the Result of the operation asked for
// (ManifestResult, PairResult or FileResult); a result that is not one fails as output that
// is not the protocol (PlatformError).
template <typename Result>
QCoro::Task<Result> callFetchHelper(const QObject& owner, QString helperPath, HelperRequest request,
                                    std::chrono::milliseconds deadline,
                                    std::function<void(int percent)> progress = {}) {
    // Named: no temporary of the awaited expression spans the suspension (GCC 12).
    QCoro::Task<HelperResult> running = runFetchHelper(
        owner, std::move(helperPath), std::move(request), deadline, std::move(progress));
    const HelperResult answer = co_await running;
    std::optional<Result> result = readHelperResult<Result>(answer);
    if (!result)
        throw PlatformError("the fetch helper's result is not one of the operation asked for");
    co_return std::move(*result);
}

} // namespace tallowbay
