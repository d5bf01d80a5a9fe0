#pragma once

#include "platform/process_control.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QStringList>

#include <functional>

namespace tallowbay::test {

// Process operations without processes: liveness and running copies are set by the test,
// sleeps are counted instead of slept, launches recorded (or refused).
class FakeProcessControl final : public ProcessControl {
public:
    qint64 ownPid() const override { return pid; }
    bool isAlive(qint64 p) const override { return alive.contains(p); }
    QList<qint64> runningCopies(const QString&) const override { return copies; }
    InstanceClaim claimInstance(const QString&) override {
        ++claims;
        return claim;
    }
    void releaseInstance() override { released = true; }
    bool tryHoldLock(const QString& lockPath) override {
        if (heldElsewhere.contains(lockPath))
            return false;
        locks.insert(lockPath);
        return true;
    }
    bool lockHeld(const QString& lockPath) const override {
        return heldElsewhere.contains(lockPath);
    }
    QList<qint64> processesMatching(const QStringList& argumentsTail,
                                    const QString& environmentEntry) const override {
        return matching ? matching(argumentsTail, environmentEntry) : QList<qint64>();
    }
    void forceTerminate(qint64 p) override {
        terminated.append(p);
        alive.remove(p);
        copies.removeAll(p);
    }
    void launchDetached(const QString& executable, const QStringList& arguments) override;
    // Records the bundle, then runs onOpen (which may throw to act as a failed start).
    void openApplication(const QString& bundlePath) override {
        opened.append(bundlePath);
        if (onOpen)
            onOpen(bundlePath);
    }
    void sleep(double seconds) override {
        slept += seconds;
        ++sleeps;
        if (onSleep)
            onSleep();
    }

    qint64 pid = 4242;
    // The single-instance claim's answer; unavailable leaves the decision to `copies`.
    InstanceClaim claim = InstanceClaim::unavailable;
    int claims = 0;
    bool released = false;
    QSet<QString> locks;         // taken by this process
    QSet<QString> heldElsewhere; // held by another process
    std::function<QList<qint64>(const QStringList&, const QString&)> matching;
    QSet<qint64> alive;
    QList<qint64> copies;
    QList<qint64> terminated;
    QList<QPair<QString, QStringList>> launches;
    bool launchFails = false;
    QStringList opened;
    std::function<void(const QString&)> onOpen;
    double slept = 0;
    int sleeps = 0;
    std::function<void()> onSleep;
};

} // namespace tallowbay::test
