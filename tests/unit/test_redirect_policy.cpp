/*
 * Checks which redirect targets may be followed from a given origin. Each row pairs the two URLs
 * with the expected answer of mayFollowRedirect: scheme, host and port must agree, while the path
 * may differ.
 */
#include "network/redirect_policy.h"

#include <QtTest>

using namespace tallowbay;

class RedirectPolicyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void followsOnlyTheOriginsHostAndPort_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("follows");
        const QString dev = QStringLiteral("https://localhost:8443");
        const QString release = QStringLiteral("https://console.example");
        QTest::newRow("same origin, other path") << dev << "https://localhost:8443/a/b.zip" << true;
        QTest::newRow("plain http") << dev << "http://localhost:8443/x" << false;
        QTest::newRow("other scheme") << dev << "ftp://localhost:8443/x" << false;
        // The target is judged as it stands. It is not resolved against the origin first, which
        // would have lent it the https scheme.
        QTest::newRow("no scheme") << dev << "//localhost:8443/x" << false;
        QTest::newRow("other host") << dev << "https://127.0.0.1:8443/x" << false;
        QTest::newRow("other port") << dev << "https://localhost:9443/x" << false;
        QTest::newRow("port dropped") << dev << "https://localhost/x" << false;
        QTest::newRow("release origin, no port") << release << "https://console.example/x" << true;
        // Ports are compared as written: QUrl reports -1 for the origin and 443 for this target,
        // although both lead to the same port.
        QTest::newRow("release origin, explicit 443")
            << release << "https://console.example:443/x" << false;
        QTest::newRow("release origin, subdomain")
            << release << "https://cdn.console.example/x" << false;
        QTest::newRow("empty") << release << "" << false;
    }
    void followsOnlyTheOriginsHostAndPort() {
        QFETCH(QString, origin);
        QFETCH(QString, target);
        QFETCH(bool, follows);
        QCOMPARE(mayFollowRedirect(QUrl(target), QUrl(origin)), follows);
    }
};

QTEST_GUILESS_MAIN(RedirectPolicyTest)
#include "test_redirect_policy.moc"
