// The unpack helper: a short-lived program of the bundle that reads one downloaded release
// archive for the agent, so that the resident agent never parses the archive's bytes nor maps
// libarchive. It bars new privileges and confines its writes (to the folder it unpacks to, or
// to nothing) before it reads a byte of the archive, answers one line on its standard output
// (platform/unpack_answer.h) and exits. It links QtCore and libarchive only.
#include "platform/confinement.h"
#include "platform/platform_error.h"
#include "platform/standard_descriptors.h"
#include "platform/unpack_answer.h"
#include "platform/zip_unpacker.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>

using namespace tallowbay;

namespace {

// Exit statuses: the archive refused or the work failed; arguments that are no request.
constexpr int refusedStatus = 1;
constexpr int unusableRequest = 2;

bool writeAnswer(const UnpackAnswer& answer) {
    const QByteArray line = unpackAnswerLine(answer);
    const char* data = line.constData();
    size_t left = static_cast<size_t>(line.size());
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

int refuse(const QString& reason, int status = refusedStatus) {
    writeAnswer({UnpackAnswer::Kind::refused, 0, reason});
    return status;
}

} // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    const bool sizing = argc == 3 && std::strcmp(argv[1], unpackDeclaredSizeOption) == 0;
    const bool unpacking = argc == 4 && std::strcmp(argv[1], unpackOption) == 0;
    if (!sizing && !unpacking)
        return refuse(QStringLiteral("unusable request"), unusableRequest);
    const QString archive = QFile::decodeName(argv[2]);
    const QString folder = unpacking ? QFile::decodeName(argv[3]) : QString();

    try {
        // Reading the listing writes nothing; unpacking writes beneath the folder alone. Where
        // the kernel offers no Landlock only new privileges are barred, as for the fetch helper.
        (void)confineWrites(folder);
        UnpackAnswer answer;
        if (sizing) {
            answer.kind = UnpackAnswer::Kind::declared;
            answer.declaredBytes = declaredUnpackedBytes(archive);
        } else {
            unpackReleaseArchive(archive, folder);
            answer.kind = UnpackAnswer::Kind::unpacked;
        }
        return writeAnswer(answer) ? 0 : refusedStatus;
    } catch (const std::exception& error) {
        return refuse(QString::fromUtf8(error.what()));
    } catch (...) {
        return refuse(QStringLiteral("unknown failure"));
    }
}
