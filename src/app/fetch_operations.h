#pragma once

#include "shared/helper_protocol.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <functional>

// The network work of the fetch helper: one operation of a request, its progress, result or
// failure told as protocol lines.
namespace tallowbay {

using HelperLineWriter = std::function<void(const QByteArray& line)>;

// Carries out request and writes its lines through write: progress while downloading, then
// exactly one result or one failure. Never throws.
//   manifest: GET url, at most limit bytes; result "body" (Base64) of a 200 answer; any other
//             answer fails with unavailable.
//   download: GET url into the file saveTo while hashing it, or, with an offset and the
//             validator ifRange, only the rest after the bytes saveTo keeps; an answer other
//             than 200 or that 206, a size other than limit or a digest other than sha256
//             fails with invalidDownload. A transport failure names the answer's validator.
//   pair:     logs in with the password and asks to pair; result "write_token" and
//             "worker_token"; a refused answer fails with unavailable.
//   rebuild:  rebuilds the archive in saveTo from the delta against base (rebuildFromDelta);
//             a frame that does not decode within limit bytes, a size other than limit or a
//             digest other than sha256 fails with invalidDownload.
// Every connection goes through the proxy the environment names for the origin
// (network/proxy_environment.h); a variable that names no usable proxy, and a proxy that
// refuses or fails, are plain failures like any other transport error.
// A transport or file error fails plainly, with its text.
QCoro::Task<> runHelperOperation(HelperRequest request, HelperLineWriter write);

} // namespace tallowbay
