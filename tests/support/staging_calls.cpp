/*
 * Bridges coroutine calls on Downloads to plain blocking test code: each function starts a
 * coroutine that leaves its outcome in locals, then runs the event loop until that outcome
 * appears. A wait that runs out ends the process through qFatal, so the coroutine cannot resume
 * after the locals it refers to are gone.
 */
#include "support/staging_calls.h"

#include <QTest>
#include <qcoro/qcorotask.h>

#include <exception>

namespace tallowbay::test {

Staged stage(Downloads& downloads, const Release& release) {
    Staged staged;
    bool done = false;
    // The closure must stay a named local: a coroutine lambda reaches its captures through the
    // closure object, which has to outlive each suspension.
    auto task = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<QString> running = downloads.stage(
                release, QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/Resources"));
            staged.bundle = co_await running;
        } catch (const UpdateError& error) {
            staged.updateError = error;
        } catch (const std::exception& error) {
            staged.platformError = QString::fromLocal8Bit(error.what());
        }
        // Set after the handlers, so success and either caught error all end the wait below.
        done = true;
    };
    task();
    if (!QTest::qWaitFor([&] { return done; }, 120'000))
        qFatal("staging never ended");
    return staged;
}

Release manifestOf(Downloads& downloads) {
    std::optional<Release> release;
    auto task = [&]() -> QCoro::Task<> {
        QCoro::Task<Release> running = downloads.manifest();
        release = co_await running;
    };
    task();
    if (!QTest::qWaitFor([&] { return release.has_value(); }, 60'000))
        qFatal("no manifest");
    return *release;
}

} // namespace tallowbay::test
