/*
 * Checks which proxy a set of environment variables yields for a target, and which hosts a
 * no_proxy list exempts. In the first table each row supplies its own variables, environmentOf
 * turns them into a QProcessEnvironment, and chosen folds the resulting proxy or the thrown
 * PlatformError into one string, so a single comparison covers type, address and credentials. The
 * second table calls isExemptFromProxy directly with a host, a port and a list, which tests the
 * matching rules apart from the choice of variable.
 */
#include "network/proxy_environment.h"
#include "platform/platform_error.h"

#include <QtTest>

using namespace tallowbay;

namespace {

// The URL spells no port, so rows that depend on one rely on the HTTPS default, 443.
const QUrl console(QStringLiteral("https://console.example.com"));

QProcessEnvironment environmentOf(const QStringList& entries) {
    QProcessEnvironment environment;
    for (const QString& entry : entries) {
        // Splits at the first '=' only, so a value may itself contain one. Every entry needs an
        // '=': without it indexOf gives -1, and the whole entry would become both name and value.
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return environment;
}

// "none", "error", or "<type> <host>:<port> <user>/<password>".
QString chosen(const QUrl& target, const QStringList& entries) {
    QNetworkProxy proxy;
    try {
        proxy = proxyFromEnvironment(target, environmentOf(entries));
    } catch (const PlatformError& error) {
        // The password of the variable stays out of the message.
        return QByteArray(error.what()).contains("secret") ? QStringLiteral("error telling secret")
                                                           : QStringLiteral("error");
    }
    // A default-constructed QNetworkProxy has the type DefaultProxy, which ends in the default
    // branch. "none" therefore means that NoProxy was set explicitly, not that the proxy was left
    // untouched.
    switch (proxy.type()) {
    case QNetworkProxy::NoProxy:
        return QStringLiteral("none");
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::Socks5Proxy:
        // The four values go into one arg call, which fills all places in a single pass. With
        // chained calls, a percent sign in a user name or password, as in the escaped row below,
        // could be taken for another place marker.
        return QStringLiteral("%1 %2 %3/%4")
            .arg(proxy.type() == QNetworkProxy::HttpProxy ? "http" : "socks5", proxyAddress(proxy),
                 proxy.user(), proxy.password());
    default:
        return QStringLiteral("other type");
    }
}

} // namespace

class ProxyEnvironmentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void proxyComesFromTheEnvironment_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing set") << QStringList{} << "none";
        QTest::newRow("blank is unset") << QStringList{"https_proxy=  "} << "none";
        QTest::newRow("http_proxy is not for HTTPS")
            << QStringList{"http_proxy=http://p:1"} << "none";
        QTest::newRow("https_proxy")
            << QStringList{"https_proxy=http://proxy.corp:3128"} << "http proxy.corp:3128 /";
        // Both spellings are set with different hosts and ports, so the result shows which one was
        // read.
        QTest::newRow("lower case first")
            << QStringList{"https_proxy=http://lower:1", "HTTPS_PROXY=http://upper:2"}
            << "http lower:1 /";
        QTest::newRow("upper case")
            << QStringList{"HTTPS_PROXY=http://upper:2"} << "http upper:2 /";
        QTest::newRow("https_proxy before all_proxy")
            << QStringList{"all_proxy=http://all:1", "https_proxy=http://https:2"}
            << "http https:2 /";
        QTest::newRow("all_proxy") << QStringList{"all_proxy=socks5://s:1080"} << "socks5 s:1080 /";
        // socks5h maps to the same Qt type as socks5, and a missing port becomes 1080.
        QTest::newRow("ALL_PROXY") << QStringList{"ALL_PROXY=socks5h://s"} << "socks5 s:1080 /";
        QTest::newRow("no scheme, no port: HTTP on 80")
            << QStringList{"https_proxy=proxy.corp"} << "http proxy.corp:80 /";
        QTest::newRow("scheme in capitals")
            << QStringList{"https_proxy=HTTP://p:8080/"} << "http p:8080 /";
        QTest::newRow("credentials, %-escaped")
            << QStringList{"https_proxy=http://do%40main%5Cuser:p%40ss%3Aw%2Frd%25@p:3128"}
            << "http p:3128 do@main\\user/p@ss:w/rd%";
        QTest::newRow("user without password")
            << QStringList{"https_proxy=http://alice@p:3128"} << "http p:3128 alice/";
        // The brackets must reappear in the address, since without them the port could not be told
        // from the last group of the IPv6 address.
        QTest::newRow("IPv6 proxy")
            << QStringList{"https_proxy=http://[fd00::1]:3128"} << "http [fd00::1]:3128 /";
        QTest::newRow("no_proxy exempts the console")
            << QStringList{"https_proxy=http://p:1", "no_proxy=example.com"} << "none";
        QTest::newRow("NO_PROXY exempts the console")
            << QStringList{"https_proxy=http://p:1", "NO_PROXY=.example.com"} << "none";
        QTest::newRow("no_proxy of other hosts")
            << QStringList{"https_proxy=http://p:1", "no_proxy=localhost,other.example"}
            << "http p:1 /";
        // An entry with a port exempts that port alone. The console is on 443, so 8443 does not
        // match and the proxy stays in use.
        QTest::newRow("no_proxy for another port")
            << QStringList{"https_proxy=http://p:1", "no_proxy=console.example.com:8443"}
            << "http p:1 /";
        QTest::newRow("no_proxy for the default port")
            << QStringList{"https_proxy=http://p:1", "no_proxy=console.example.com:443"} << "none";
        // Qt cannot speak TLS to a proxy, nor SOCKS4: the operation fails rather than going
        // another way than the user named. The value, with its credentials, is never told.
        QTest::newRow("https proxy")
            << QStringList{"https_proxy=https://user:secret@p:443"} << "error";
        QTest::newRow("socks4 proxy") << QStringList{"all_proxy=socks4://user:secret@p"} << "error";
        QTest::newRow("no host") << QStringList{"https_proxy=http://user:secret@:3128"} << "error";
        QTest::newRow("port out of range")
            << QStringList{"https_proxy=http://user:secret@p:99999"} << "error";
        // "zz" is not a pair of hex digits. The value is refused as a whole instead of being used
        // with a half-decoded password.
        QTest::newRow("broken escape")
            << QStringList{"https_proxy=http://user:secret%zz@p:1"} << "error";
    }
    void proxyComesFromTheEnvironment() {
        QFETCH(QStringList, environment);
        QFETCH(QString, expected);
        QCOMPARE(chosen(console, environment), expected);
    }

    // Each row gives the host and port of a target and the raw text of the list. Entries may be
    // names, addresses, networks or "*", and one match is enough to exempt the target.
    void noProxyList_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("exempt");
        QTest::newRow("empty list") << "a.example" << 443 << "" << false;
        QTest::newRow("star") << "a.example" << 443 << "*" << true;
        QTest::newRow("star among others") << "a.example" << 443 << "b.example, *" << true;
        QTest::newRow("the domain itself") << "example.com" << 443 << "example.com" << true;
        QTest::newRow("a name below it") << "a.b.example.com" << 443 << "example.com" << true;
        QTest::newRow("leading dot, below") << "a.example.com" << 443 << ".example.com" << true;
        QTest::newRow("leading dot, itself") << "example.com" << 443 << ".example.com" << true;
        // A match must begin at a label border. "myexample.com" ends with "example.com" as text,
        // but the character before it is not a dot.
        QTest::newRow("not a suffix of a label")
            << "myexample.com" << 443 << "example.com" << false;
        QTest::newRow("not a parent") << "example.com" << 443 << "a.example.com" << false;
        QTest::newRow("case and final dot")
            << "Console.Example.COM." << 443 << "EXAMPLE.com" << true;
        QTest::newRow("commas and blanks")
            << "b.example" << 443 << " a.example ,\tb.example " << true;
        QTest::newRow("space separated") << "b.example" << 443 << "a.example b.example" << true;
        QTest::newRow("entry with the port") << "localhost" << 8443 << "localhost:8443" << true;
        QTest::newRow("entry with another port") << "localhost" << 8443 << "localhost:443" << false;
        QTest::newRow("IPv4 address") << "10.1.2.3" << 443 << "10.1.2.3" << true;
        QTest::newRow("IPv4 address is no domain") << "110.1.2.3" << 443 << "10.1.2.3" << false;
        QTest::newRow("IPv4 network") << "10.1.2.3" << 443 << "10.0.0.0/8" << true;
        QTest::newRow("outside the network") << "11.1.2.3" << 443 << "10.0.0.0/8" << false;
        QTest::newRow("a name is in no network") << "a.example" << 443 << "10.0.0.0/8" << false;
        QTest::newRow("IPv6 address") << "::1" << 443 << "::1" << true;
        // The brackets keep the colons of the address apart from the one before the port. The host
        // column carries the address without them.
        QTest::newRow("IPv6 in brackets with the port")
            << "fd00::5" << 8443 << "[fd00::5]:8443" << true;
        QTest::newRow("IPv6 in brackets, other port")
            << "fd00::5" << 443 << "[fd00::5]:8443" << false;
        QTest::newRow("IPv6 network") << "fd00::5" << 443 << "fd00::/8" << true;
        // An unclosed bracket, a port that is no number and a lone dot come before the one usable
        // entry. The row passes only if parsing goes on after each of them.
        QTest::newRow("unusable entries are skipped")
            << "a.example" << 443 << "[::1, a.example:x, ., a.example" << true;
    }
    void noProxyList() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, list);
        QFETCH(bool, exempt);
        QCOMPARE(isExemptFromProxy(host, port, list), exempt);
    }
};

QTEST_GUILESS_MAIN(ProxyEnvironmentTest)
#include "test_proxy_environment.moc"
