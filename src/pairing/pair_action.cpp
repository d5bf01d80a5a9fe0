// Pairing with the web console: the settings window's pair button. The admin password is
// taken out of its field at once, lives only in the pairing task and in the request line
// that goes to the fetch helper (which sends it in the login request), is never written
// anywhere, and its buffers here are cleared once the line is written.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/fetch_helper.h"
#include "pairing/configuration_files.h"
#include "platform/bundle.h"
#include "shared/secret_wipe.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace tallowbay {
namespace {

const QString noPasswordText = QStringLiteral("请输入网页管理密码。");
const QString pairingText = QStringLiteral("正在通过 HTTPS 配对…");
const QString pairedText =
    QStringLiteral("配对成功。请停止旧终端代理，避免重复领取任务。正在启动后台服务。");
const QString failedText =
    QStringLiteral("配对失败。请检查管理密码、网络或后台是否已更新；已有配置保持不变。");

void showNote(const QPointer<AppDelegate>& agent, const QString& text) {
    if (agent && agent->note)
        agent->note->setText(text);
}

// How long each of the two requests may go without any transfer.
constexpr std::chrono::milliseconds requestTimeout{60'000};
// The whole pairing: both requests, and the helper's start and reading of the trusted roots.
constexpr std::chrono::milliseconds pairingDeadline = 2 * requestTimeout + std::chrono::seconds(30);

// The pairing task, bound to the main thread: it runs there while the fetch helper does the
// two requests. The helper holds the session and its cookies, which end with it; should the
// agent go away meanwhile (the process is ending), nothing is written and the helper is
// ended when the application quits.
QCoro::Task<> runPairing(QPointer<AppDelegate> agent, QString password) {
    const QString origin = agent->constants.website;
    const QString configRoot = agent->configRoot;
    HelperRequest request;
    request.operation = HelperRequest::Operation::pair;
    request.origin = origin;
    // The private CA of development builds; release builds have none.
    request.extraCaFile = agent->constants.extraCaFile;
    request.requestTimeoutMs = static_cast<int>(requestTimeout.count());
    request.resourceTimeoutMs = static_cast<int>(pairingDeadline.count());
    // Shares the password's buffer, which the call clears once the request is written.
    request.password = password;
    const QString helper = fetchHelperOf(agent->bundle);

    bool accepted = false;
    try {
        // Text that is not valid UTF-16 (a lone surrogate) has no JSON form: it would go out
        // changed, as another password.
        if (!password.isValidUtf16()) {
            wipe(password);
            throw UpdateError(UpdateError::unavailable);
        }
        // Named, so that no temporary of the awaited expression spans the suspension.
        QCoro::Task<PairResult> exchanging =
            callFetchHelper<PairResult>(*agent, helper, std::move(request), pairingDeadline);
        const PairResult paired = co_await exchanging;
        if (agent && !agent->terminating) {
            writePairedConfiguration(configRoot, origin, paired.tokens);
            accepted = true;
        }
    } catch (const HelperVerdict& refused) {
        // The console's refusal or an answer that is no pairing (a wrong password ends here):
        // an expected outcome.
        if (!refused.detail.isEmpty())
            qCInfo(pairingLog).noquote() << refused.detail;
        qCInfo(pairingLog) << "pairing refused:" << refused.what();
    } catch (const UpdateError& refused) {
        qCInfo(pairingLog) << "pairing refused:" << refused.what();
    } catch (...) {
        // Every cause ends in the same message; the cause goes to the log only. Transport
        // and file errors name URLs and paths, never the password or a token.
        qCWarning(pairingLog) << "pairing failed:" << currentErrorText();
    }
    if (!accepted) {
        showNote(agent, failedText);
        co_return;
    }
    qCInfo(pairingLog) << "paired with" << origin;
    showNote(agent, pairedText);
    agent->tick();
}

} // namespace

void AppDelegate::pair() {
    // Not trimmed: a password of blanks counts as typed and is sent as it is.
    if (!password || password->text().isEmpty()) {
        if (note)
            note->setText(noPasswordText);
        return;
    }
    // Shares the field's buffer; once the field is emptied, this is the buffer's only holder,
    // and the pairing task clears it in place when the request body has been built.
    QString typed = password->text();
    // setText, unlike clear(), also empties the field's undo history.
    password->setText(QString());
    if (note)
        note->setText(pairingText);
    // Runs until its first wait and returns here; the rest resumes on this thread.
    runPairing(QPointer<AppDelegate>(this), std::move(typed));
}

} // namespace tallowbay
