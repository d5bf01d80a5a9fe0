#pragma once

#include "core/services.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/fake_process_control.h"
#include "support/fake_secret_store.h"
#include "support/temp_home.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace tallowbay {
class AppDelegate;
}

namespace tallowbay::test {

// An agent in a temporary HOME whose bundle holds a stand-in interpreter. Every launch of a
// service through it appends one JSON line to HOME/records/<service>.jsonl with what the
// child saw: "argv" (after the interpreter), "env" (its initial environment), "cwd", "fds"
// (descriptor → link target). It then writes one line to standard output and one to standard
// error, waits while HOME/hold-<service> exists, and exits with the number in
// HOME/exit-<service> (0 when absent). While HOME/stubborn-<service> exists, a launched service
// ignores SIGTERM and starts a child of its own ("child" in the record: its pid) that ignores it
// too. The session directory exists, as after launch.
class ServiceSandbox {
public:
    ServiceSandbox();
    ~ServiceSandbox();
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    AppDelegate& agent() { return *agent_; }
    QString home() const { return home_.path(); }
    QString resources() const;
    QString interpreter() const;

    // Writes the service's configuration file (which makes it configured).
    void configure(Service service, const QJsonObject& configuration = {});
    // While held, a launched service stays up; release lets it exit.
    void hold(Service service);
    void release(Service service);
    void setExitCode(Service service, int code);
    // Later launches of the service ignore SIGTERM, and so does the child they start.
    void makeStubborn(Service service);
    // Writes the service's status file in the session directory.
    void report(Service service, const QJsonObject& status);

    // What each launch of the service recorded, oldest first.
    QList<QJsonObject> launches(Service service) const;
    // True once the recorded process of the service has been seen to exit by Qt (events are
    // processed by the QTRY_ macros that poll this).
    bool exited(Service service) const;

    FakeClock clock;
    FakeSecretStore secrets;
    FakeDesktop desktop;
    FakeProcessControl processControl;

private:
    TempHome home_;
    QString bundle_;
    std::unique_ptr<AppDelegate> agent_;
};

// How many descriptors of this process are open on the file at path.
int openDescriptorsTo(const QString& path);

} // namespace tallowbay::test
