#pragma once

#include "platform/process_control.h"

namespace tallowbay {

class LinuxProcessControl final : public ProcessControl {
public:
    qint64 ownPid() const override;
    bool isAlive(qint64 pid) const override;
    QList<qint64> runningCopies(const QString& bundleIdentifier) const override;
    void forceTerminate(qint64 pid) override;
    void launchDetached(const QString& executable, const QStringList& arguments) override;
    void openApplication(const QString& bundlePath) override;
    void sleep(double seconds) override;
};

} // namespace tallowbay
