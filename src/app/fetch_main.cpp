// The fetch helper: a short-lived program of the bundle that does the network work of one
// operation of the agent (the update channel's manifest or archive, or a pairing) and exits,
// so that the resident agent never loads the TLS and network libraries, and a hostile server
// only ever reaches this confined process. It reads one request line on its standard input,
// confines itself, and writes progress and one result or failure on its standard output.
// Its one argument, when given, is the agent's diagnostic log, which it appends to.
#include "app/fetch_operations.h"
#include "network/network_log.h"
#include "platform/confinement.h"
#include "platform/platform_log.h"
#include "platform/regular_file.h"
#include "platform/standard_descriptors.h"
#include "shared/diagnostic_log.h"
#include "shared/helper_protocol.h"
#include "shared/secret_wipe.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace tallowbay;

namespace {

// Exit status of a helper that got no usable request.
constexpr int unusableRequest = 2;

// The first line of standard input, without its newline; nothing when it is longer than a
// line may be, or the input ends or fails before a newline.
std::optional<QByteArray> readRequestLine() {
    HelperLineReader reader;
    char buffer[4096];
    for (;;) {
        if (std::optional<QByteArray> line = reader.takeLine())
            return line;
        if (reader.overflowed())
            return std::nullopt;
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        reader.add(QByteArray(buffer, static_cast<qsizetype>(got)));
    }
}

// Sends the diagnostics to standard error and, when the agent named its log, appends them
// there too; like the updater, only to a log the agent made.
void installLog(const QStringList& arguments) {
    UniqueFd log;
    int openError = 0;
    if (arguments.size() > 1) {
        log = openRegularFile(QFile::encodeName(arguments.at(1)).constData(), O_WRONLY | O_APPEND);
        openError = log ? 0 : errno;
    }
    installDiagnosticWriter(log.release());
    if (openError != 0 && openError != ENOENT)
        qCWarning(networkLog) << "cannot open the diagnostic log" << arguments.at(1) << "-"
                              << std::strerror(openError);
}

void writeLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    QCoreApplication application(argc, argv);
    // Opened before the writes are confined.
    installLog(QCoreApplication::arguments());

    std::optional<QByteArray> line = readRequestLine();
    std::optional<HelperRequest> request;
    if (line) {
        request = parseHelperRequest(*line);
        // The line may hold the admin password.
        wipe(*line);
    }
    if (!request) {
        writeLine(helperFailureLine({std::nullopt, QStringLiteral("unusable request")}));
        return unusableRequest;
    }

    try {
        // A download and a rebuild write the one file the agent made for them; nothing else.
        const bool writes = request->operation == HelperRequest::Operation::download ||
                            request->operation == HelperRequest::Operation::rebuild;
        const QString writable = writes ? request->saveTo : QString();
        if (confineWrites(writable) == WriteConfinement::unsupported)
            qCInfo(networkLog) << "the kernel offers no Landlock: the fetch helper's writes are "
                                  "not confined";
    } catch (...) {
        writeLine(helperFailureLine({std::nullopt, currentErrorText()}));
        return 1;
    }

    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<> operation = runHelperOperation(std::move(*request), writeLine);
        co_await operation;
        QCoreApplication::exit(0);
    };
    // Started from the running loop, so that an operation that ends at once still ends it.
    QMetaObject::invokeMethod(
        &application, [&run] { run(); }, Qt::QueuedConnection);
    return QCoreApplication::exec();
}
