/*
 * Keeps the last bytes of a status file with what was derived from them, so unchanged content
 * costs one comparison. refresh() renews the report, and object() parses the kept bytes later if
 * the scan alone was enough for it.
 */
#include "core/service_files.h"

#include "core/state_files.h"
#include "core/status_report_scan.h"

#include <QFile>

#include <array>
#include <optional>
#include <utility>

namespace tallowbay {

StatusFile::StatusFile(QString path)
    : path_(std::move(path)), encodedPath_(QFile::encodeName(path_)) {}

void StatusFile::refresh() {
    std::array<char, stateFileSingleReadBytes> buffer;
    QByteArray larger;
    const std::optional<QByteArrayView> bytes =
        readStateBytes(path_, encodedPath_.constData(), buffer, larger);
    // readable_ is compared as well because a missing file and an empty one both leave bytes_
    // empty; seen_ lets the first read through.
    if (seen_ && readable_ == bytes.has_value() && (!bytes || *bytes == QByteArrayView(bytes_)))
        return;

    seen_ = true;
    readable_ = bytes.has_value();
    object_ = QJsonObject();
    parsed_ = true;
    if (!bytes) {
        bytes_.clear();
        report_ = StatusReport();
        return;
    }
    // The view points into buffer or larger, both gone on return; the copy serves the next
    // comparison and object().
    bytes_ = bytes->toByteArray();
    ++parses_;
    if (const std::optional<StatusReport> scanned = scanStatusReport(*bytes)) {
        report_ = *scanned;
        parsed_ = false;
        return;
    }
    object_ = parseStateObject(*bytes);
    report_ = statusReportOf(object_);
}

const QJsonObject& StatusFile::object() {
    if (!parsed_) {
        object_ = parseStateObject(bytes_);
        parsed_ = true;
    }
    return object_;
}

const QJsonObject& StatusFile::read() {
    refresh();
    return object();
}

ServiceFiles::ServiceFiles(Service service_, QString configurationPath, QString statusPath)
    : service(service_), configuration(std::move(configurationPath)),
      encodedConfiguration(QFile::encodeName(configuration)), status(std::move(statusPath)) {}

} // namespace tallowbay
