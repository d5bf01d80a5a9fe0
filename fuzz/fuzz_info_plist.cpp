// The bundle reader on an arbitrary Contents/Info.plist of a scratch bundle folder. It never
// fails; a bundle it reads is reported at the path it was given.
#include "fuzz_support.h"
#include "platform/bundle.h"

#include <QFile>

#include <string>
#include <sys/stat.h>

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One bundle folder, its Info.plist rewritten for every input.
    static const std::string bundle = [] {
        const std::string path = std::string(fuzz::scratchFolder()) + "/Fuzzed.app";
        FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0);
        FUZZ_CHECK(::mkdir((path + "/Contents").c_str(), 0700) == 0);
        return path;
    }();
    static const QString qbundle = QFile::decodeName(bundle.c_str());

    fuzz::writeWhole(bundle + "/Contents/Info.plist", data, size);
    const auto info = readBundle(qbundle);
    if (info)
        FUZZ_CHECK(info->path == qbundle);
    return 0;
}
