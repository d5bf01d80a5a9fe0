// Pairing with the web console: the settings window's pair button. The admin password is
// taken out of its field at once, lives only in the pairing task and in the body of the login
// request, is never written anywhere, and its buffers are cleared once the request is sent.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "pairing/configuration_files.h"
#include "pairing/pairing_session.h"
#include "network/trusted_roots.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <qcoro/qcorotask.h>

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

// The pairing task, bound to the main thread: it runs there between its two network waits.
// The session is cleaned up exactly once on every path: after `tick` on success, before the
// message on failure. Should the agent go away meanwhile (the process is ending), the request
// in flight is cancelled and nothing is written.
QCoro::Task<> runPairing(QPointer<AppDelegate> agent, QString password) {
    const QString origin = agent->constants.website;
    const QString configRoot = agent->configRoot;
    // The private CA of development builds; release builds have none.
    PairingSession session(origin, extraAuthorities(agent->constants.extraCaFile));
    session.closeWith(agent.data());

    PairingTokens tokens;
    bool accepted = false;
    try {
        // Named, so that no temporary of the awaited expression spans the suspension.
        QCoro::Task<PairingTokens> exchanging = session.exchange(std::move(password));
        tokens = co_await exchanging;
        if (agent && !agent->terminating) {
            writePairedConfiguration(configRoot, origin, tokens);
            accepted = true;
        }
    } catch (const UpdateError& refused) {
        // The console's refusal or an answer that is no pairing (a wrong password ends here):
        // an expected outcome. The session has logged the status it was answered with.
        qCInfo(pairingLog) << "pairing refused:" << refused.what();
    } catch (...) {
        // Every cause ends in the same message; the cause goes to the log only. Transport
        // and file errors name URLs and paths, never the password or a token.
        qCWarning(pairingLog) << "pairing failed:" << currentErrorText();
    }
    if (!accepted) {
        session.close();
        showNote(agent, failedText);
        co_return;
    }
    qCInfo(pairingLog) << "paired with" << origin;
    showNote(agent, pairedText);
    agent->tick();
    session.close();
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
