#pragma once

#include "platform/unique_fd.h"

#include <QObject>

class QSocketNotifier;

namespace tallowbay {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal delivered on the thread that created this
// object (the main thread), so that a signal becomes an ordinary termination request instead
// of killing the agent while its services run. A signal handler may only make
// async-signal-safe calls: it writes the signal number into a pipe, and a socket notifier
// on the pipe's other end emits `requested` from the event loop.
//
// At most one instance may exist at a time; its destructor restores the default actions.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe or a handler could not be set up; the signals then keep their
    // default actions.
    bool isActive() const { return active_; }

signals:
    // One emission per signal received, in order of arrival.
    void requested(int signalNumber);

private:
    void readPending();

    QSocketNotifier* notifier_ = nullptr;
    // The pipe the signal handler writes the signal numbers into.
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    bool active_ = false;
};

} // namespace tallowbay
