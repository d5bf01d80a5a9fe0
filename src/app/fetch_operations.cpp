#include "app/fetch_operations.h"

#include "network/channel_client.h"
#include "network/delta_rebuild.h"
#include "network/network_log.h"
#include "network/pairing_session.h"
#include "network/proxy_environment.h"
#include "network/trusted_roots.h"
#include "platform/platform_log.h"
#include "shared/secret_wipe.h"
#include "shared/update_error.h"

#include <QProcessEnvironment>
#include <QUrl>
#include <qcoro/qcorofuture.h>

#include <chrono>

namespace tallowbay {
namespace {

HelperFailure failed(const QString& detail) {
    return {std::nullopt, detail};
}

// What a download's written bytes are kept by: the answer's validator, or else, for a 206
// that continued them without naming one, the validator the request resumed with.
QString validatorOf(const HelperRequest& request, const FetchResult& result) {
    const QString named = downloadValidator(result.etag, result.lastModified);
    return named.isEmpty() && result.resumed ? request.ifRange : named;
}

// The proxy the environment names for the console's origin, none when it names none; told in
// the log by its host and port, never with its credentials. Each operation asks once. Throws
// PlatformError for a proxy variable that cannot be used.
QNetworkProxy consoleProxy(const HelperRequest& request) {
    const QUrl origin(request.origin);
    QNetworkProxy proxy = proxyFromEnvironment(origin, QProcessEnvironment::systemEnvironment());
    if (proxy.type() != QNetworkProxy::NoProxy)
        qCInfo(networkLog).noquote()
            << "reaching" << origin.host() << "through the proxy" << proxyAddress(proxy);
    return proxy;
}

// knownTotal: the size the whole body must have (a download's signed size), the total of the
// progress when the answer announces none; 0 when there is none.
QCoro::Task<FetchResult> fetch(const HelperRequest& request, FetchRequest fetchRequest,
                               const HelperLineWriter& write, qint64 knownTotal = 0) {
    ChannelClient client(QUrl(request.origin), extraAuthorities(request.extraCaFile),
                         request.requestTimeoutMs, request.resourceTimeoutMs,
                         consoleProxy(request));
    int shown = -1;
    QObject::connect(&client, &ChannelClient::progress, &client,
                     [&write, &shown, knownTotal](qint64 received, qint64 total) {
                         if (total <= 0)
                             total = knownTotal;
                         if (total <= 0)
                             return;
                         const int percent = static_cast<int>(received * 100 / total);
                         if (percent != shown && percent >= 0 && percent <= 100) {
                             shown = percent;
                             write(helperProgressLine(percent));
                         }
                     });
    // Awaited through a named future: no temporary of the awaited expression outlives the
    // suspension.
    QFuture<FetchResult> pending = client.fetch(fetchRequest);
    co_return co_await pending;
}

QCoro::Task<> manifest(HelperRequest request, HelperLineWriter write) {
    FetchRequest fetchRequest;
    fetchRequest.url = QUrl(request.url);
    fetchRequest.bodyLimit = request.limit;
    // Named: no temporary of the awaited expression spans the suspension (GCC 12).
    QCoro::Task<FetchResult> fetching = fetch(request, fetchRequest, write);
    const FetchResult result = co_await fetching;
    if (!result.transportError.isEmpty()) {
        write(helperFailureLine(failed(result.transportError)));
    } else if (!result.http || result.status != 200) {
        write(helperFailureLine(
            {UpdateError::unavailable,
             QStringLiteral("the update channel answered \"%1\" with HTTP status %2")
                 .arg(fetchRequest.url.path())
                 .arg(result.status)}));
    } else {
        // A body cut off at the limit goes on as it is: its verification refuses it.
        write(helperResultLine(ManifestResult{result.body}));
    }
}

QCoro::Task<> download(HelperRequest request, HelperLineWriter write) {
    FetchRequest fetchRequest;
    fetchRequest.url = QUrl(request.url);
    fetchRequest.saveTo = request.saveTo;
    fetchRequest.bodyLimit = request.limit;
    fetchRequest.offset = request.offset;
    fetchRequest.ifRange = request.ifRange;
    // Named: no temporary of the awaited expression spans the suspension (GCC 12).
    QCoro::Task<FetchResult> fetching = fetch(request, fetchRequest, write, request.limit);
    const FetchResult result = co_await fetching;
    if (!result.transportError.isEmpty()) {
        // The bytes written so far stay in the file; the validator lets the agent keep them
        // for a later attempt.
        write(
            helperFailureLine({std::nullopt, result.transportError, validatorOf(request, result)}));
        co_return;
    }
    const bool digestMatches = result.sha256 == request.sha256.toLatin1();
    const bool answered = result.status == 200 || (result.status == 206 && result.resumed);
    if (!result.http || !answered || result.oversize || result.bytes != request.limit ||
        !digestMatches) {
        write(helperFailureLine(
            {UpdateError::invalidDownload,
             QStringLiteral("download of %1 refused: HTTP status %2%3, %4 of %5 bytes%6%7")
                 .arg(fetchRequest.url.path())
                 .arg(result.status)
                 .arg(result.badRange ? QStringLiteral(" for another range than asked") : QString())
                 .arg(result.bytes)
                 .arg(request.limit)
                 .arg(result.oversize ? QStringLiteral(", cut off for its size") : QString())
                 .arg(digestMatches ? QString() : QStringLiteral(", digest differs"))}));
        co_return;
    }
    write(helperResultLine(FileResult{}));
}

// Nothing of the network: the archive is rebuilt from the kept archive and the downloaded
// delta, both mapped, into the download file, and judged by the archive's size and digest.
QCoro::Task<> rebuild(HelperRequest request, HelperLineWriter write) {
    const DeltaRebuild result =
        rebuildFileFromDelta(request.base, request.delta, request.saveTo, request.limit);
    const bool digestMatches = result.sha256 == request.sha256.toLatin1();
    if (!result.decoded || result.bytes != request.limit || !digestMatches) {
        QString detail = QStringLiteral("rebuilding the archive from its delta failed: ");
        if (!result.problem.isEmpty())
            detail += result.problem + QStringLiteral(", ");
        detail += QStringLiteral("%1 of %2 bytes").arg(result.bytes).arg(request.limit);
        if (result.decoded && !digestMatches)
            detail += QStringLiteral(", digest differs");
        write(helperFailureLine({UpdateError::invalidDownload, detail}));
        co_return;
    }
    write(helperResultLine(FileResult{}));
}

QCoro::Task<> pair(HelperRequest request, HelperLineWriter write) {
    PairingSession session(request.origin, extraAuthorities(request.extraCaFile),
                           std::chrono::milliseconds(request.requestTimeoutMs),
                           consoleProxy(request));
    try {
        // The session takes the password over and clears it once it is sent.
        QCoro::Task<PairingTokens> exchanging = session.exchange(std::move(request.password));
        // Assigned, not initialised from the await: GCC 12 mishandles an awaited expression
        // inside an aggregate's braces.
        PairResult paired;
        paired.tokens = co_await exchanging;
        session.close();
        write(helperResultLine(paired));
        wipe(paired.tokens.writeToken);
        wipe(paired.tokens.workerToken);
    } catch (const UpdateError& refused) {
        session.close();
        write(helperFailureLine({refused.value, session.refusal()}));
    } catch (...) {
        session.close();
        write(helperFailureLine(failed(currentErrorText())));
    }
}

} // namespace

QCoro::Task<> runHelperOperation(HelperRequest request, HelperLineWriter write) {
    try {
        const auto operation = [&] {
            switch (request.operation) {
            case HelperRequest::Operation::download:
                return download(std::move(request), write);
            case HelperRequest::Operation::pair:
                return pair(std::move(request), write);
            case HelperRequest::Operation::rebuild:
                return rebuild(std::move(request), write);
            case HelperRequest::Operation::manifest:
                break;
            }
            return manifest(std::move(request), write);
        };
        QCoro::Task<> running = operation();
        co_await running;
    } catch (...) {
        write(helperFailureLine(failed(currentErrorText())));
    }
}

} // namespace tallowbay
