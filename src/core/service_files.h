#pragma once

#include "core/services.h"
#include "core/status_text.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstddef>

namespace tallowbay {

// A service's status file as the supervisor reads it on every tick. Every read takes the
// file's bytes afresh, by readJSON's rules (a small file is one open, read and close), but
// takes apart only bytes that differ from those the last read found: a service that has not
// written since costs a comparison, not a parse. New bytes give the status line's report at
// once, scanned without a JSON object where they have the services' plain shape; the object
// itself is parsed only when asked for. What the content means at a given moment (whether
// "at" is fresh) is for the caller to decide against the clock.
class StatusFile {
public:
    explicit StatusFile(QString path);

    // Takes the file's bytes now; what the status line reads of them is report().
    void refresh();
    // What readJSON returns for the bytes of the last refresh, parsed on the first ask.
    const QJsonObject& object();
    // What readJSON would return for the file now: refresh, then the object.
    const QJsonObject& read();
    // What the status line reads of it, as of the last read.
    const StatusReport& report() const { return report_; }

    // How many reads found bytes they had not seen last time and took them apart.
    std::size_t parses() const { return parses_; }

    const QString& path() const { return path_; }

private:
    QString path_;
    QByteArray encodedPath_;
    bool seen_ = false;     // read at least once
    bool readable_ = false; // the last read found bytes (a missing file finds none)
    QByteArray bytes_;      // what it found
    QJsonObject object_;    // and what they hold, once parsed
    bool parsed_ = true;    // object_ is that of bytes_
    StatusReport report_;
    std::size_t parses_ = 0;
};

// The files of one service that every supervision step looks at, named once: its
// configuration file (whose existence configures it) and its status file.
struct ServiceFiles {
    ServiceFiles(Service service, QString configuration, QString status);

    Service service;
    QString configuration;
    QByteArray encodedConfiguration; // as the file system takes it
    StatusFile status;
};

} // namespace tallowbay
