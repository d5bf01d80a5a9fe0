// The JSON state-file reader on arbitrary file content. readJSON never fails: whatever the
// file holds reads as an object. What the agent writes of that object (serialiseJSON, the
// bytes atomicJSON stores) must read back as the same object.
#include "core/state_files.h"
#include "fuzz_support.h"

#include <QFile>
#include <QJsonObject>

#include <string>

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One file, rewritten for every input.
    static const std::string path = std::string(fuzz::scratchFolder()) + "/state.json";
    static const QString qpath = QFile::decodeName(path.c_str());

    fuzz::writeWhole(path, data, size);
    const QJsonObject object = readJSON(qpath);

    const QByteArray written = serialiseJSON(object);
    fuzz::writeWhole(path, reinterpret_cast<const uint8_t*>(written.constData()),
                     static_cast<size_t>(written.size()));
    FUZZ_CHECK(readJSON(qpath) == object);
    return 0;
}
