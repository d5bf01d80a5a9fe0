#pragma once

#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

// The proxy of the user's environment, as command-line tools read it: the HTTPS clients of
// the fetch helper go through it to the web console. Qt's own reading of the system's proxy
// (libproxy on Linux) is not used: it knows no all_proxy, takes http_proxy for HTTPS, reads
// no_proxy differently, never proxies localhost, and may consult the desktop's settings or
// look for a proxy script on the network.
namespace tallowbay {

// The proxy for an HTTPS connection to target's host and port (443 when it names none):
//   - the first of https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY that is set and not
//     empty: "[scheme://][user[:password]@]host[:port]", the scheme "http" (the default;
//     port 80 when none is written) or "socks5"/"socks5h" (port 1080); user and password
//     %-decoded; a path is ignored;
//   - none (QNetworkProxy::NoProxy) when no such variable is set, or when target is exempt
//     by the first of no_proxy and NO_PROXY that is set and not empty (see isExemptFromProxy).
// Throws PlatformError when the variable that applies names no usable proxy (another scheme,
// no host, not an address); the message names the variable, never its value, which may hold
// credentials.
QNetworkProxy proxyFromEnvironment(const QUrl& target, const QProcessEnvironment& environment);

// Whether the no_proxy list exempts a connection to host and port from the proxy. Entries are
// separated by commas or white space, compared without regard to case:
//   "*"                       every host;
//   "example.com", ".example.com"   that domain and every name below it (not "myexample.com");
//   "10.0.0.1", "::1", "[::1]"  that address; "10.0.0.0/8", "fd00::/8" that network;
//   any of these with ":port" (IPv6 in brackets) only that port.
bool isExemptFromProxy(const QString& host, int port, const QString& noProxy);

// How the log names proxy: its host and port, never its credentials.
QString proxyAddress(const QNetworkProxy& proxy);

} // namespace tallowbay
