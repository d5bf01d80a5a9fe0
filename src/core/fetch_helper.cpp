/*
 * Runs one helper process and turns its line output into a coroutine result or an exception.
 * runFetchHelper builds the request line and hands it to a HelperCall, whose constructor starts
 * the program, sends the line and connects the events that can end the call. Output then flows
 * from the notifier through readOutput and the line reader to take(), which stores an answer.
 * Answers, errors, the deadline, the owner's destruction and application quit all meet in
 * finish(), whose signal lets the waiting coroutine continue.
 */
#include "core/fetch_helper.h"

#include "core/diagnostic_sink.h"
#include "core/errors.h"
#include "platform/piped_program.h"
#include "platform/platform_error.h"
#include "shared/secret_wipe.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <memory>
#include <optional>

namespace tallowbay {
namespace {

// Bytes read from the helper's output at a time.
constexpr qsizetype readChunk = 16 * 1024;

// One run of the helper, from its start to its answer, its end or its deadline; the program
// and its group are gone once finished() has been emitted.
class HelperCall : public QObject {
    Q_OBJECT
public:
    HelperCall(const QObject& owner, const QString& helperPath, QByteArray requestLine,
               std::chrono::milliseconds deadline, std::function<void(int)> progress)
        : progress_(std::move(progress)) {
        // The line may carry a password, so it is wiped on both ways out of the start: after a
        // successful send and before an exception is passed on.
        const auto wipeLine = [&requestLine] { wipe(requestLine); };
        try {
            program_ = PipedProgram::start({helperPath, {diagnosticLogPath()}, std::nullopt, {}});
            program_->sendAndClose(requestLine);
        } catch (...) {
            wipeLine();
            throw;
        }
        wipeLine();
        notifier_ = new QSocketNotifier(static_cast<qintptr>(program_->outputDescriptor()),
                                        QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &HelperCall::readOutput);
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, this,
                [this] { fail(QStringLiteral("the fetch helper ran past its deadline")); });
        // Counts from here, after the request has been sent, so starting the program is not part
        // of the deadline.
        deadline_.start(deadline);
        connect(&owner, &QObject::destroyed, this,
                [this] { fail(QStringLiteral("the operation was dropped")); });
        if (auto* application = QCoreApplication::instance())
            connect(application, &QCoreApplication::aboutToQuit, this,
                    [this] { fail(QStringLiteral("the agent is quitting")); });
    }

    bool isFinished() const { return finished_; }
    const std::optional<HelperResult>& result() const { return result_; }
    const std::optional<HelperFailure>& failure() const { return failure_; }

signals:
    void finished();

private:
    void readOutput() {
        try {
            // Reads until nothing is waiting: 40000 waiting bytes would take two full chunks of
            // 16384, one of 7232 and a final empty read. The end flag is tested before emptiness,
            // since an empty read without it only means that more may come later.
            for (;;) {
                bool atEnd = false;
                const QByteArray bytes = program_->readAvailable(readChunk, atEnd);
                if (atEnd)
                    return fail(QStringLiteral("the fetch helper ended without an answer"));
                if (bytes.isEmpty())
                    return;
                lines_.add(bytes);
                // One read can hold several lines or only part of one. Complete lines are handled
                // before the overflow test, so an answer that came ahead of an overlong line still
                // counts. Lines after the answer are ignored.
                while (const std::optional<QByteArray> line = lines_.takeLine()) {
                    take(parseHelperMessage(*line));
                    if (finished_)
                        return;
                }
                if (lines_.overflowed())
                    return fail(QStringLiteral("the fetch helper wrote a line too long"));
            }
        } catch (const PlatformError& error) {
            fail(QString::fromUtf8(error.what()));
        }
    }

    void take(const HelperMessage& message) {
        if (const auto* step = std::get_if<HelperProgress>(&message)) {
            if (progress_)
                progress_(step->percent);
        } else if (const auto* values = std::get_if<HelperResult>(&message)) {
            // Stored before finish(), because whoever receives finished() reads it.
            result_ = *values;
            finish();
        } else if (const auto* failure = std::get_if<HelperFailure>(&message)) {
            failure_ = *failure;
            finish();
        } else {
            fail(QStringLiteral("the fetch helper wrote something that is no answer"));
        }
    }

    // The first ending wins: a deadline that fires after a result was taken changes nothing. The
    // failure carries no verdict, which makes runFetchHelper throw HelperFailed and not
    // HelperVerdict.
    void fail(const QString& why) {
        if (finished_)
            return;
        failure_ = HelperFailure{std::nullopt, why, {}};
        finish();
    }

    void finish() {
        if (finished_)
            return;
        // Set first, so that anything the following steps set off finds the call already over. The
        // notifier is switched off before the program is ended, so its closing output cannot start
        // another read.
        finished_ = true;
        deadline_.stop();
        notifier_->setEnabled(false);
        // The answer is all the helper had to give: whatever still runs of it goes now.
        program_->end();
        emit finished();
    }

    std::unique_ptr<PipedProgram> program_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer deadline_;
    HelperLineReader lines_;
    std::function<void(int)> progress_;
    std::optional<HelperResult> result_;
    std::optional<HelperFailure> failure_;
    bool finished_ = false;
};

} // namespace

QCoro::Task<HelperResult> runFetchHelper(const QObject& owner, QString helperPath,
                                         HelperRequest request, std::chrono::milliseconds deadline,
                                         std::function<void(int percent)> progress) {
    QByteArray line = helperRequestLine(request);
    // The password is not needed once the line is built, so it is wiped now and not after a wait
    // that can last until the deadline. The line itself is moved into the call, which wipes it in
    // turn.
    wipe(request.password);
    const auto call = std::make_unique<HelperCall>(owner, helperPath, std::move(line), deadline,
                                                   std::move(progress));
    // A signal emitted before the wait begins is not repeated, so awaiting a call that is already
    // over would never resume.
    if (!call->isFinished())
        co_await qCoro(call.get(), &HelperCall::finished);
    if (call->result())
        co_return *call->result();
    // Set whenever there is no result: each path to finish() stores one of the two first.
    const HelperFailure& failure = *call->failure();
    if (failure.verdict)
        throw HelperVerdict(*failure.verdict, failure.detail);
    throw HelperFailed(failure.detail, failure.validator);
}

} // namespace tallowbay

#include "fetch_helper.moc"
