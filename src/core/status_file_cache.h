#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <map>

namespace tallowbay {

// The services' status files as the supervisor reads them on every tick. Every read takes the
// file's bytes afresh, by readJSON's rules (a small file is one open, read and close), but
// parses only bytes that differ from those the last read of the same file found: a service
// that has not written since costs a comparison, not a parse. What the content means at a
// given moment (whether "at" is fresh) is for the caller to decide against the clock.
class StatusFileCache {
public:
    // What readJSON would return for the file at path now.
    const QJsonObject& read(const QString& path);

    // How many reads found bytes they had not seen last time and parsed them.
    std::size_t parses() const { return parses_; }

private:
    struct Entry {
        QByteArray encodedPath;
        bool seen = false;     // read at least once
        bool readable = false; // the last read found bytes (a missing file finds none)
        QByteArray bytes;      // what it found
        QJsonObject object;    // and what they hold
    };
    std::map<QString, Entry> entries_;
    std::size_t parses_ = 0;
};

} // namespace tallowbay
