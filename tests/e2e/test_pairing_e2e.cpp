// End to end, in this process: an agent with the real supervisor, processes and network in a
// fresh temporary HOME, the bundle of this build with the stand-in services, and the
// stand-in web console on the development origin. The agent starts without configuration and
// opens its settings window; pairing there with the password the console made starts both
// services, and the console receives a metrics report carrying the write token it issued.
// Only the desktop (alerts) and the secret store are fakes.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "platform/clock.h"
#include "platform/linux/linux_process_control.h"
#include "support/agent_process_sandbox.h"
#include "support/fake_desktop.h"
#include "support/fake_secret_store.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/tls_mappings.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString pairedText =
    QStringLiteral("配对成功。请停止旧终端代理，避免重复领取任务。正在启动后台服务。");

QByteArray environmentOf(qint64 pid) {
    return readFile(QStringLiteral("/proc/%1/environ").arg(pid));
}

} // namespace

class PairingEndToEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pairingStartsBothServicesAndTheConsoleGetsReports() {
        const QString other = otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
        TempHome home;
        QTemporaryDir runtime; // the agent's single-instance lock lives here, 0700
        QVERIFY(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        // The agent must not hand this to a service: if it did, the metrics stand-in would
        // take it over the CA named in the bundle's Resources, and no report would arrive.
        qputenv("TALLOWBAY_EXTRA_CA", "/nonexistent/ca.pem");
        const auto restore = qScopeGuard([] { qunsetenv("TALLOWBAY_EXTRA_CA"); });

        StandInConsole console(8443);
        QVERIFY(console.start());
        QCOMPARE(console.origin(), builtConstants().website);

        SystemClock clock;
        FakeSecretStore secrets;
        FakeDesktop desktop;
        LinuxProcessControl processes;
        AppDelegate agent(Platform{clock, secrets, desktop, processes}, builtConstants(),
                          QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        QElapsedTimer elapsed;
        elapsed.start();
        agent.applicationDidFinishLaunching();
        QVERIFY(desktop.alerts.isEmpty());
        QVERIFY(agent.processes.empty()); // nothing is configured yet

        // The settings window opens at launch, before the first pairing.
        QVERIFY(agent.window && agent.window->isVisible());
        auto* password = agent.window->findChild<QLineEdit*>(QStringLiteral("password"));
        auto* pairButton = agent.window->findChild<QPushButton*>(QStringLiteral("pairButton"));
        QVERIFY(password && pairButton && agent.note);
        QCOMPARE(agent.password.data(), password);
        QTest::keyClicks(password, console.adminPassword());
        QVERIFY(pairButton->isEnabled());
        QTest::mouseClick(pairButton, Qt::LeftButton);
        QVERIFY(password->text().isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(agent.note->text(), pairedText, 60'000);
        const qint64 pairedMs = elapsed.elapsed();
        // The fetch helper did the HTTPS work: neither QtNetwork nor a TLS library or plugin
        // came into the agent.
        QCOMPARE(networkMappings(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(agent.processes.size(), size_t(2), 10'000);
        const qint64 metricsPid = agent.processes.at(Service::metrics)->pid();

        // The metrics stand-in reports to the console with the token pairing stored.
        const QString writeToken =
            readObject(agent.config(Service::metrics)).value("write_token").toString();
        const QByteArray digest =
            QCryptographicHash::hash(writeToken.toUtf8(), QCryptographicHash::Sha256).toHex();
        QTRY_VERIFY_WITH_TIMEOUT(!console.metricsReports().isEmpty(), 30'000);
        const QJsonObject report = console.metricsReports().first();
        QCOMPARE(report.value("write_token_sha256").toString().toLatin1(), digest);
        QCOMPARE(report.value("pairing").toInt(),
                 console.issuedWriteTokens().last().value("pairing").toInt());
        QVERIFY(report.value("report").toObject().value("memory").toObject().contains("total"));
        const qint64 reportedMs = elapsed.elapsed();
        QVERIFY(!environmentOf(metricsPid).contains("TALLOWBAY_EXTRA_CA"));

        // Both services report their status to the agent.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(statusFilePath(Service::worker)) &&
                                     QFileInfo::exists(statusFilePath(Service::metrics)),
                                 20'000);
        qInfo("launch to paired: %lld ms; to the first metrics report: %lld ms", pairedMs,
              reportedMs);

        // The password was only in the request: no file of the home holds it, logs included.
        QVERIFY(!anyFileHolds(home.path(), console.adminPassword().toUtf8()));

        // Quit drains both services; the agent asks to terminate once they are gone.
        agent.quit();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.terminateRequests, 1, 30'000);
        QVERIFY(agent.applicationShouldTerminate());
    }
};

QTEST_MAIN(PairingEndToEndTest)
#include "test_pairing_e2e.moc"
