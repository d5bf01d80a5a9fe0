/*
 * Writes an nginx configuration into a temporary folder, runs nginx on it as a child process and
 * counts requests from its access log. The log's name and format are set while starting and
 * matched again while counting, so the two must change together. The pid file, logs and scratch
 * folders all lie in that folder, which is deleted only after the destructor has dealt with the
 * process.
 */
#include "support/static_channel.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTextStream>

#include <csignal>
#include <sys/prctl.h>

namespace tallowbay::test {
namespace {

// The folder StandInConsole passes as --ca-dir. The server certificate and key must already exist
// there, or nginx does not start.
const QString certificates = QStringLiteral(TALLOWBAY_SOURCE_DIR "/devkit/state/console");

} // namespace

StaticChannel::StaticChannel(QString releases, int port)
    : releases_(std::move(releases)), port_(port) {}

StaticChannel::~StaticChannel() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(10'000))
            process_.kill();
        process_.waitForFinished(5'000);
    }
}

bool StaticChannel::start() {
    const QString folder = dir_.path();
    QFile config(dir_.filePath(QStringLiteral("nginx.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    const QString listen = QString::number(port_);
    // The temporary stream flushes when this statement ends, before the file is closed below. Both
    // loopback addresses are listened on because localhost may resolve to either. The alias swaps
    // the URL prefix for the folder: /updates/mac/latest.json is read from latest.json in
    // releases_. The log line begins with method and path, which gets() relies on.
    QTextStream(&config)
        << "user root;\nworker_processes 1;\n"
        << "pid " << folder << "/nginx.pid;\n"
        << "error_log " << folder << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  log_format channel '$request_method $uri $status $body_bytes_sent';\n"
        << "  access_log " << folder << "/access.log channel;\n"
        << "  client_body_temp_path " << folder << "/body;\n"
        << "  proxy_temp_path " << folder << "/proxy;\n"
        << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
        << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
        << "  scgi_temp_path " << folder << "/scgi;\n"
        << "  types { application/json json; application/zip zip; "
           "application/zstd zst; }\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << listen << " ssl;\n"
        << "    listen [::1]:" << listen << " ssl;\n"
        << "    ssl_certificate " << certificates << "/server.pem;\n"
        << "    ssl_certificate_key " << certificates << "/server-key.pem;\n"
        << "    location /updates/mac/ { alias " << releases_ << "/; }\n"
        << "  }\n}\n";
    // Closed before the launch so that nginx reads the complete configuration.
    config.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("output.log")));
    // A test that crashes must not leave nginx behind holding the port.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // "daemon off" keeps nginx as the direct child. If it went to the background, the started
    // process would exit at once, which the loop below takes for a failure, and terminate() could
    // not reach the server.
    process_.start(QStringLiteral("/usr/sbin/nginx"),
                   {QStringLiteral("-p"), folder, QStringLiteral("-c"), config.fileName(),
                    QStringLiteral("-g"), QStringLiteral("daemon off;")});
    // nginx writes its pid file once it listens.
    const QDeadlineTimer deadline(30'000);
    while (!QFile::exists(dir_.filePath(QStringLiteral("nginx.pid")))) {
        // The short wait paces the polling and also notices an nginx that gave up, for instance
        // because the port is taken.
        if (process_.waitForFinished(50) || deadline.hasExpired()) {
            QFile log(dir_.filePath(QStringLiteral("error.log")));
            log.open(QIODevice::ReadOnly);
            qWarning("nginx did not start:\n%s", log.readAll().constData());
            return false;
        }
    }
    return true;
}

int StaticChannel::gets(const QString& path) const {
    QFile log(dir_.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    // The closing space makes the match exact: "GET /updates/mac/a.zip " does not count a request
    // for a.zip.sig. HEAD requests are left out, while each range request counts separately. The
    // log holds $uri, so path must come without a query string.
    const QByteArray wanted = "GET " + path.toUtf8() + ' ';
    for (const QByteArray& line : log.readAll().split('\n'))
        if (line.startsWith(wanted))
            ++count;
    return count;
}

} // namespace tallowbay::test
