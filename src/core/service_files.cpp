#include "core/service_files.h"

#include "core/state_files.h"

#include <QFile>

#include <array>
#include <optional>
#include <utility>

namespace tallowbay {

StatusFile::StatusFile(QString path)
    : path_(std::move(path)), encodedPath_(QFile::encodeName(path_)) {}

const QJsonObject& StatusFile::read() {
    std::array<char, stateFileSingleReadBytes> buffer;
    QByteArray larger;
    const std::optional<QByteArrayView> bytes =
        readStateBytes(path_, encodedPath_.constData(), buffer, larger);
    if (seen_ && readable_ == bytes.has_value() && (!bytes || *bytes == QByteArrayView(bytes_)))
        return object_;

    seen_ = true;
    readable_ = bytes.has_value();
    if (bytes) {
        bytes_ = bytes->toByteArray();
        object_ = parseStateObject(*bytes);
        ++parses_;
    } else {
        bytes_.clear();
        object_ = QJsonObject();
    }
    report_ = statusReportOf(object_);
    return object_;
}

ServiceFiles::ServiceFiles(Service service_, QString configurationPath, QString statusPath)
    : service(service_), configuration(std::move(configurationPath)),
      encodedConfiguration(QFile::encodeName(configuration)), status(std::move(statusPath)) {}

} // namespace tallowbay
