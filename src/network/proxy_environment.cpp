#include "network/proxy_environment.h"

#include "platform/platform_error.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <initializer_list>

namespace tallowbay {
namespace {

constexpr int httpsPort = 443;
constexpr int httpProxyPort = 80;
constexpr int socksProxyPort = 1080;

// The first of names that is set to something other than blanks, and its name.
struct Variable {
    QString name;
    QString value;
};
Variable firstSet(const QProcessEnvironment& environment,
                  std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (QString value = environment.value(QLatin1String(name)).trimmed(); !value.isEmpty())
            return {QLatin1String(name), std::move(value)};
    }
    return {};
}

// A host as compared: lower case, without the brackets of an IPv6 address or a final dot.
QString comparable(QString host) {
    host = host.toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

// Whether one no_proxy entry (lower case, not "*") exempts host and port.
bool entryExempts(QString entry, const QString& host, int port) {
    // An optional ":port"; an IPv6 address carries one only inside brackets.
    int entryPort = -1;
    if (entry.startsWith(QLatin1Char('['))) {
        const qsizetype close = entry.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = entry.mid(close + 1);
        entry = entry.mid(1, close - 1);
        if (!rest.isEmpty()) {
            bool valid = false;
            if (!rest.startsWith(QLatin1Char(':')) ||
                (entryPort = rest.mid(1).toInt(&valid), !valid))
                return false;
        }
    } else if (entry.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        bool valid = false;
        entryPort = entry.mid(colon + 1).toInt(&valid);
        if (!valid)
            return false;
        entry.truncate(colon);
    }
    if (entryPort >= 0 && entryPort != port)
        return false;

    QHostAddress address;
    const bool hostIsAddress = address.setAddress(host);
    if (entry.contains(QLatin1Char('/'))) {
        const QPair<QHostAddress, int> network = QHostAddress::parseSubnet(entry);
        return hostIsAddress && !network.first.isNull() && address.isInSubnet(network);
    }
    if (QHostAddress named; named.setAddress(entry))
        return hostIsAddress && address.isEqual(named);
    // A domain: itself and every name below it; a leading dot changes nothing.
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    entry = comparable(entry);
    if (entry.isEmpty() || hostIsAddress)
        return false;
    return host == entry || host.endsWith(QLatin1Char('.') + entry);
}

} // namespace

bool isExemptFromProxy(const QString& host, int port, const QString& noProxy) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QString compared = comparable(host);
    const QStringList entries = noProxy.toLower().split(separators, Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        if (entry == QLatin1String("*") || entryExempts(entry, compared, port))
            return true;
    }
    return false;
}

QNetworkProxy proxyFromEnvironment(const QUrl& target, const QProcessEnvironment& environment) {
    auto [variable, value] =
        firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (value.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QString noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"}).value;
    if (isExemptFromProxy(target.host(), target.port(httpsPort), noProxy))
        return QNetworkProxy(QNetworkProxy::NoProxy);

    // Like the command-line tools, a proxy without a scheme is an HTTP proxy.
    if (!value.contains(QLatin1String("://")))
        value.prepend(QLatin1String("http://"));
    const QUrl url(value, QUrl::StrictMode);
    // The value may hold credentials: what went wrong is told without it.
    if (!url.isValid())
        throw PlatformError(
            QStringLiteral("%1 does not name a usable proxy address").arg(variable).toStdString());
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    int defaultPort = httpProxyPort;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        // Qt's SOCKS5 client hands the host name to the proxy, which looks it up.
        type = QNetworkProxy::Socks5Proxy;
        defaultPort = socksProxyPort;
    } else if (scheme != QLatin1String("http")) {
        throw PlatformError(QStringLiteral("%1 names a proxy of the scheme \"%2\", which the fetch "
                                           "helper cannot use (http or socks5)")
                                .arg(variable, scheme)
                                .toStdString());
    }
    if (url.host().isEmpty())
        throw PlatformError(
            QStringLiteral("%1 names a proxy without a host").arg(variable).toStdString());
    return QNetworkProxy(type, url.host(), static_cast<quint16>(url.port(defaultPort)),
                         url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
}

QString proxyAddress(const QNetworkProxy& proxy) {
    const QString host = proxy.hostName();
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(proxy.port());
}

} // namespace tallowbay
