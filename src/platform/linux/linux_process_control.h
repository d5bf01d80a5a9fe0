#pragma once

#include "platform/process_control.h"
#include "platform/unique_fd.h"

#include <optional>
#include <vector>

namespace tallowbay {

class LinuxProcessControl final : public ProcessControl {
public:
    LinuxProcessControl() = default;
    ~LinuxProcessControl() override;
    LinuxProcessControl(const LinuxProcessControl&) = delete;
    LinuxProcessControl& operator=(const LinuxProcessControl&) = delete;

    // The lock file whose exclusive lock marks the running copy, in the user's private
    // runtime folder; none when this user has no usable one (see userRuntimeFolder).
    static std::optional<QString> instanceLockPath(const QString& bundleIdentifier);

    qint64 ownPid() const override;
    bool isAlive(qint64 pid) const override;
    QList<qint64> runningCopies(const QString& bundleIdentifier) const override;
    InstanceClaim claimInstance(const QString& bundleIdentifier) override;
    void releaseInstance() override;
    bool tryHoldLock(const QString& lockPath) override;
    bool lockHeld(const QString& lockPath) const override;
    QList<qint64> processesMatching(const QStringList& argumentsTail,
                                    const QString& environmentEntry) const override;
    void forceTerminate(qint64 pid) override;
    void launchDetached(const QString& executable, const QStringList& arguments) override;
    void openApplication(const QString& bundlePath) override;
    void sleep(double seconds) override;

private:
    UniqueFd instanceLock_;
    std::vector<UniqueFd> heldLocks_;
};

} // namespace tallowbay
