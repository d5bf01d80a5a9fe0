#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace tallowbay::test {

// The update channel as a CDN would serve it: nginx with no logic of its own, serving the
// files of a releases folder under /updates/mac/ over HTTPS on the development origin's port,
// with the stand-in console's certificate (development builds trust its CA). Ranges and
// If-Range are nginx's own. Stopped when this object goes away.
class StaticChannel {
public:
    explicit StaticChannel(QString releases, int port = 8443);
    ~StaticChannel();
    StaticChannel(const StaticChannel&) = delete;
    StaticChannel& operator=(const StaticChannel&) = delete;

    // Starts nginx and waits (bounded) until it listens; false with a warning holding its
    // error log when it does not.
    bool start();
    // How many GET requests for path nginx answered so far.
    int gets(const QString& path) const;

private:
    QString releases_;
    int port_;
    QTemporaryDir dir_;
    QProcess process_;
};

} // namespace tallowbay::test
