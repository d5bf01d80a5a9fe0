/*
 * Measures a running agent by parsing its tick trace and by timing its activation socket.
 * tickTimes() yields the start times that ticksWithin() and largestTickGap() evaluate, while
 * ticksEnded() counts the end lines of the same file. Window bounds have to come from
 * monotonicMs() to be comparable with the trace.
 */
#include "support/agent_watch.h"

#include "support/temp_home.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowbay::test {

qint64 monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345,678,901 ns give 12,345 ms; the rest is cut off.
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

QList<qint64> tickTimes(const QString& trace) {
    QList<qint64> ticks;
    const QList<QByteArray> lines = readFile(trace).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        bool ok = false;
        const qint64 at = fields.first().toLongLong(&ok);
        // A start line looks like "12345 start". Anything else, such as an end line or a
        // half-written last line, is skipped.
        if (ok && fields.size() == 2 && fields[1] == "start")
            ticks.append(at);
    }
    return ticks;
}

int ticksEnded(const QString& trace) {
    int ended = 0;
    const QList<QByteArray> lines = readFile(trace).split('\n');
    for (const QByteArray& line : lines)
        if (line.endsWith(" end"))
            ++ended;
    return ended;
}

int ticksWithin(const QList<qint64>& ticks, qint64 from, qint64 to) {
    return static_cast<int>(std::count_if(ticks.begin(), ticks.end(),
                                          [&](qint64 at) { return at >= from && at <= to; }));
}

// Expects ascending ticks. For 10, 40 and 90 within [0, 100] the stretches are 10, 30, 50 and 10,
// so the result is 50; without ticks it is to - from.
qint64 largestTickGap(const QList<qint64>& ticks, qint64 from, qint64 to) {
    qint64 largest = 0;
    qint64 last = from;
    for (const qint64 at : ticks) {
        if (at < from || at > to)
            continue;
        largest = std::max(largest, at - last);
        last = at;
    }
    return std::max(largest, to - last);
}

qint64 activationAnswerMs(const QString& socketPath, int timeoutMs) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    // Equal length is refused too, which keeps one zero byte of the cleared address as terminator.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const qint64 start = monotonicMs();
    qint64 answered = -1;
    // The kernel completes the connection from the backlog, even while the agent is busy.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "activate\n", 9, MSG_NOSIGNAL) == 9) {
        for (;;) {
            // Worked out anew on each pass, so interruptions and received bytes do not extend the
            // time limit.
            const qint64 left = start + timeoutMs - monotonicMs();
            if (left <= 0)
                break;
            pollfd watched{fd, POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char byte;
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            // Received bytes are dropped; only end of stream or a real error counts as the answer.
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                answered = monotonicMs() - start; // closed by the agent
                break;
            }
        }
    }
    ::close(fd);
    return answered;
}

} // namespace tallowbay::test
