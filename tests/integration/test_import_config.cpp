// The legacy collector import from the status menu: the open-file dialog (a fake at the
// platform seam), the checks of the chosen file, metrics.json replaced by it, and the drain
// and restart that follow. Services run through a recording stand-in interpreter.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "support/agent_process_sandbox.h"
#include "support/fixture_bundles.h"
#include "support/service_sandbox.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QtTest>

#include <map>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Each test puts a path into the fake desktop, calls importConfig() and reads the result from the
// recorded alerts, the configuration files and the agent's drain flags. An accepted file is
// followed further, through the drain and the release of the held services to their second launch,
// with tick() called by hand for each step. The refusals and the cancelled dialog instead compare
// a snapshot of the whole home from before the call with one from after it.
const QString endpoint = builtConstants().website + QStringLiteral("/v1/metrics");
// Exactly 32 characters is accepted while the row with 31 is refused, so the two together fix the
// lower limit.
const QString token32 = QString(32, QLatin1Char('w'));
const QString dialogTitle = QStringLiteral("选择旧采集程序的 .private/config.json");
const QString formatText =
    QStringLiteral("配置格式不正确，需包含本站的 HTTPS 上报地址和 write_token。");
const QString drainText = QStringLiteral("等待任务结束，暂不领取新任务…");

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Both services configured and running (held), as before an import.
void runBothServices(ServiceSandbox& box) {
    // This token has six characters, fewer than an import would accept. It is written directly,
    // without the import's checks, and is easy to tell from the imported one.
    box.configure(Service::metrics, {{"endpoint", endpoint}, {"write_token", "paired"}});
    box.configure(Service::worker, {{"endpoint", builtConstants().website}, {"worker_token", "w"}});
    // Held before the tick that starts them, so that neither service can finish early and leave
    // the later drain with nothing to wait for.
    box.hold(Service::metrics);
    box.hold(Service::worker);
    box.agent().tick();
    // The processes start on their own time, so the recorded launches are polled for and not read
    // once.
    QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
    QTRY_COMPARE(box.launches(Service::worker).size(), 1);
}

} // namespace

class ImportConfigTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void acceptedFileBecomesMetricsJsonAndTheServicesRestart_data() {
        QTest::addColumn<QJsonValue>("extra");
        QTest::addColumn<QString>("writeToken");
        QTest::newRow("extra string") << QJsonValue("collector-7") << token32;
        QTest::newRow("extra object with an array and null")
            << QJsonValue(QJsonObject{{"tags", QJsonArray{1, "a", QJsonValue::Null}}}) << token32;
        // Each letter is an e followed by a combining accent, so the token has 64 UTF-16 units and
        // 96 bytes in UTF-8. It must be stored in just this form, not composed into single
        // characters.
        QTest::newRow("extra false, token of 32 accented letters")
            << QJsonValue(false) << QString(QStringLiteral("e\u0301")).repeated(32);
    }
    void acceptedFileBecomesMetricsJsonAndTheServicesRestart() {
        QFETCH(QJsonValue, extra);
        QFETCH(QString, writeToken);
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        runBothServices(box);
        QLabel note;
        agent.note = &note;
        // Kept as raw bytes, so that even a rewrite of the worker's file with equal values but
        // another layout would show.
        const QByteArray worker = readFile(agent.config(Service::worker));
        const QJsonObject legacy{
            {"endpoint", endpoint}, {"write_token", writeToken}, {"collector_extra", extra}};
        // Pretty-printed, as the old collector may have left it: the object is what counts.
        const QString chosen = box.home() + "/old/.private/config.json";
        writeFile(chosen, QJsonDocument(legacy).toJson(QJsonDocument::Indented));
        box.desktop.chosenFile = chosen;

        agent.importConfig();
        QCOMPARE(box.desktop.fileDialogs.size(), 1);
        QCOMPARE(box.desktop.fileDialogs.first().title, dialogTitle);
        QVERIFY(box.desktop.fileDialogs.first().showHiddenFiles);
        QVERIFY(box.desktop.alerts.isEmpty());
        // Compares whole objects, so the key unknown to the agent must survive the import along
        // with its nested values and null.
        QCOMPARE(readObject(agent.config(Service::metrics)), legacy);
        // The file holds a write token, so only its owner may read it.
        QCOMPARE(permissionBits(agent.config(Service::metrics)), 0600);
        QCOMPARE(readFile(agent.config(Service::worker)), worker);
        // Both services drain, not only the collector.
        QVERIFY(agent.draining);
        // This flag is what later makes the end of the drain show the note about saved settings.
        QVERIFY(agent.settingsWhenDrained);
        QVERIFY(QFileInfo::exists(drainFilePath()));
        QCOMPARE(agent.statusLine->text(), drainText);

        // The services finish; the supervisor ends the drain and starts them again.
        box.release(Service::metrics);
        box.release(Service::worker);
        // Both exits are awaited first, so that the single tick below finds no service running and
        // can end the drain.
        QTRY_VERIFY(box.exited(Service::metrics) && box.exited(Service::worker));
        agent.tick();
        QVERIFY(!agent.draining);
        QVERIFY(!agent.settingsWhenDrained);
        QVERIFY(!QFileInfo::exists(drainFilePath()));
        QCOMPARE(note.text(), QStringLiteral("配置已保存，正在重新连接。"));
        // Only the fake clock moves, so the test does not wait this long. The restart is then left
        // to the next tick.
        box.clock.advance(15);
        agent.tick();
        // The count includes the launch from before the import, so two means exactly one restart.
        QTRY_COMPARE(box.launches(Service::metrics).size(), 2);
        QTRY_COMPARE(box.launches(Service::worker).size(), 2);
    }

    void refusedFilesChangeNothing_data() {
        QTest::addColumn<QByteArray>("content"); // empty with missing: no file at all
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QString>("alert");
        // Takes JSON values instead of strings, so that a row can also put an array or a number
        // where text belongs.
        const auto legacy = [](const QJsonValue& endpointValue, const QJsonValue& token) {
            return compact(QJsonObject{{"endpoint", endpointValue}, {"write_token", token}});
        };
        QTest::newRow("trailing slash") << legacy(endpoint + "/", token32) << false << formatText;
        QString plain = endpoint;
        plain.replace(QLatin1String("https://"), QLatin1String("http://"));
        QTest::newRow("plain scheme") << legacy(plain, token32) << false << formatText;
        QTest::newRow("another host")
            << legacy(QStringLiteral("https://console.example/v1/metrics"), token32) << false
            << formatText;
        // The array holds the correct address, so it is refused for its type alone.
        QTest::newRow("endpoint not a string")
            << legacy(QJsonArray{endpoint}, token32) << false << formatText;
        QTest::newRow("token of 31")
            << legacy(endpoint, QString(31, QLatin1Char('w'))) << false << formatText;
        // Written out, this number has 41 digits, so a check of the length after conversion to
        // text could let it through. It must be refused as not being a string.
        QTest::newRow("token a number") << legacy(endpoint, 1e40) << false << formatText;
        QTest::newRow("token missing") << compact({{"endpoint", endpoint}}) << false << formatText;
        QTest::newRow("array") << QByteArray("[{\"endpoint\": 1}]") << false << formatText;
        QTest::newRow("empty file") << QByteArray() << false << formatText;
        QTest::newRow("not JSON") << QByteArray("endpoint=") << false << formatText;
        // A file that has vanished since it was chosen gets the same message as one with wrong
        // content.
        QTest::newRow("file gone") << QByteArray() << true << formatText;
    }
    void refusedFilesChangeNothing() {
        QFETCH(QByteArray, content);
        QFETCH(bool, missing);
        QFETCH(QString, alert);
        ServiceSandbox box;
        box.configure(Service::metrics, {{"endpoint", endpoint}, {"write_token", "paired"}});
        const QString chosen = box.home() + "/config.json";
        if (!missing)
            writeFile(chosen, content);
        box.desktop.chosenFile = chosen;
        // Taken after the chosen file is written, so that file counts as part of what must stay
        // unchanged.
        const auto before = treeSnapshot(box.home());

        box.agent().importConfig();
        QCOMPARE(box.desktop.alerts, QStringList{alert});
        QVERIFY(treeSnapshot(box.home()) == before);
        QVERIFY(!box.agent().draining);
        QVERIFY(!box.agent().settingsWhenDrained);
        // No tick runs in this test, so the line still has its first text unless the import itself
        // changed it.
        QCOMPARE(box.agent().statusLine->text(), QStringLiteral("启动中…"));
    }

    void cancelledDialogShowsNothing() {
        ServiceSandbox box;
        const auto before = treeSnapshot(box.home());
        box.agent().importConfig();         // the fake answers nothing: cancelled
        box.desktop.chosenFile = QString(); // a dialog that returns no file
        box.agent().importConfig();
        // Shows that both calls did open a dialog, so the silence checked below comes from the
        // cancelling.
        QCOMPARE(box.desktop.fileDialogs.size(), 2);
        QVERIFY(box.desktop.alerts.isEmpty());
        QVERIFY(treeSnapshot(box.home()) == before);
        QVERIFY(!box.agent().draining);
    }

    void unwritableMetricsJsonIsReportedWithoutADrain() {
        ServiceSandbox box;
        // A directory with something in it stands where the file belongs. A file cannot be renamed
        // over it, and unlike missing permissions this also stops root.
        QDir().mkpath(box.agent().config(Service::metrics) + "/in-the-way");
        const QString chosen = box.home() + "/config.json";
        writeFile(chosen, compact({{"endpoint", endpoint}, {"write_token", token32}}));
        box.desktop.chosenFile = chosen;
        const auto before = treeSnapshot(box.home());

        box.agent().importConfig();
        // The chosen file passed the checks and only the writing failed, hence a message other
        // than the one about the format.
        QCOMPARE(box.desktop.alerts, QStringList{QStringLiteral("无法导入配置。")});
        // Also proves that the failed write left no temporary file behind.
        QVERIFY(treeSnapshot(box.home()) == before);
        QVERIFY(!box.agent().draining);
    }
};

QTEST_MAIN(ImportConfigTest)
#include "test_import_config.moc"
