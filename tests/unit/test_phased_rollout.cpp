// Phased releases: the time a phase starts at, the turn of a machine with a given draw, and
// the draw kept in its state file, drawn again whenever the file does not hold a usable one.
#include "core/state_files.h"
#include "support/fifo.h"
#include "support/temp_home.h"
#include "update/phased_rollout.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <optional>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

constexpr double day = 86'400.0;
// 2026-05-04T09:00:00Z.
constexpr double may4 = 1'777'885'200.0;

} // namespace

class PhasedRolloutTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void utcTimes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("seconds"); // -1: refused
        QTest::newRow("whole seconds") << "2026-05-04T09:00:00Z" << may4;
        QTest::newRow("fraction") << "2026-05-04T09:00:00.25Z" << may4 + 0.25;
        QTest::newRow("lower-case letters") << "2026-05-04t09:00:00z" << may4;
        QTest::newRow("the epoch") << "1970-01-01T00:00:00Z" << 0.0;
        QTest::newRow("leap day") << "2028-02-29T00:00:00Z" << 1'835'395'200.0;
        QTest::newRow("an offset, even of zero") << "2026-05-04T09:00:00+00:00" << -1.0;
        QTest::newRow("no zone") << "2026-05-04T09:00:00" << -1.0;
        QTest::newRow("no seconds") << "2026-05-04T09:00Z" << -1.0;
        QTest::newRow("a space for the T") << "2026-05-04 09:00:00Z" << -1.0;
        QTest::newRow("a date alone") << "2026-05-04" << -1.0;
        QTest::newRow("no such day") << "2026-02-29T00:00:00Z" << -1.0;
        QTest::newRow("hour 24") << "2026-05-04T24:00:00Z" << -1.0;
        QTest::newRow("month 13") << "2026-13-04T09:00:00Z" << -1.0;
        QTest::newRow("an empty fraction") << "2026-05-04T09:00:00.Z" << -1.0;
        QTest::newRow("white space around") << " 2026-05-04T09:00:00Z" << -1.0;
        QTest::newRow("digits of another script") << QStringLiteral("٢٠٢٦-05-04T09:00:00Z") << -1.0;
        QTest::newRow("empty") << "" << -1.0;
    }
    void utcTimes() {
        QFETCH(QString, text);
        QFETCH(double, seconds);
        const std::optional<double> parsed = utcTimestamp(text);
        if (seconds < 0) {
            QVERIFY2(!parsed, qPrintable(QString::number(parsed.value_or(0), 'f')));
        } else {
            QVERIFY(parsed);
            QCOMPARE(*parsed, seconds);
        }
    }

    // A machine takes a phased release from since + draw × days on, and not a second before.
    void turnOfAMachine_data() {
        QTest::addColumn<double>("draw");
        QTest::addColumn<qint64>("days");
        QTest::addColumn<double>("now"); // seconds after since
        QTest::addColumn<bool>("install");
        QTest::newRow("draw 0, at the start") << 0.0 << qint64(7) << 0.0 << true;
        QTest::newRow("draw 0, a second early") << 0.0 << qint64(7) << -1.0 << false;
        QTest::newRow("draw 0.5 of 10 days, at its turn") << 0.5 << qint64(10) << 5 * day << true;
        QTest::newRow("draw 0.5 of 10 days, a second early")
            << 0.5 << qint64(10) << 5 * day - 1 << false;
        QTest::newRow("last draw of 30 days, a second early")
            << 0.9999999 << qint64(30) << 30 * day - 1 << false;
        QTest::newRow("last draw of 30 days, at the end")
            << 0.9999999 << qint64(30) << 30 * day << true;
        QTest::newRow("since tomorrow, draw 0") << 0.0 << qint64(7) << -day << false;
        QTest::newRow("eight days after the start of seven")
            << 0.9999999 << qint64(7) << 8 * day << true;
        QTest::newRow("one day, half way, draw 0.6") << 0.6 << qint64(1) << day / 2 << false;
    }
    void turnOfAMachine() {
        QFETCH(double, draw);
        QFETCH(qint64, days);
        QFETCH(double, now);
        QFETCH(bool, install);
        const Phase phase{may4, days};
        QCOMPARE(phaseReached(phase, draw, may4 + now), install);
    }

    // The draw is made once and then kept; the file holds it alone, readable by the user only.
    void drawIsKept() {
        TempHome home;
        const QString path = home.path() + "/Library/Application Support/Tallowbay/rollout.json";
        const double draw = rolloutDraw(path);
        QVERIFY(draw >= 0.0 && draw < 1.0);
        QCOMPARE(permissionBits(path), 0600);
        QCOMPARE(readJSON(path), (QJsonObject{{"draw", draw}}));
        for (int again = 0; again < 3; ++again)
            QCOMPARE(rolloutDraw(path), draw);

        writeFile(path, R"({"draw":0.25,"note":"kept"})");
        QCOMPARE(rolloutDraw(path), 0.25);
        QCOMPARE(readFile(path), QByteArray(R"({"draw":0.25,"note":"kept"})"));
    }

    // Anything but a number in [0, 1) is drawn again, and the new draw is kept.
    void unusableDrawIsDrawnAgain_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("garbage") << QByteArray("\x01\x02 not json");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("no draw") << QByteArray(R"({"other":0.5})");
        QTest::newRow("a text") << QByteArray(R"({"draw":"0.5"})");
        QTest::newRow("null") << QByteArray(R"({"draw":null})");
        QTest::newRow("one") << QByteArray(R"({"draw":1})");
        QTest::newRow("above one") << QByteArray(R"({"draw":1.5})");
        QTest::newRow("below zero") << QByteArray(R"({"draw":-0.01})");
        QTest::newRow("an array") << QByteArray(R"([0.5])");
    }
    void unusableDrawIsDrawnAgain() {
        QFETCH(QByteArray, content);
        TempHome home;
        const QString path = home.path() + "/rollout.json";
        writeFile(path, content);
        const double draw = rolloutDraw(path);
        QVERIFY(draw >= 0.0 && draw < 1.0);
        QCOMPARE(readJSON(path), (QJsonObject{{"draw", draw}}));
        QCOMPARE(permissionBits(path), 0600);
        QCOMPARE(rolloutDraw(path), draw);
    }

    // A file that cannot be read (a FIFO nobody writes) is replaced by a new draw; a path that
    // cannot be written still gives a usable draw, every time afresh.
    void unreadableOrUnwritablePath() {
        TempHome home;
        const QString fifo = home.path() + "/fifo.json";
        QVERIFY(makeFifo(fifo));
        const double draw = rolloutDraw(fifo);
        QVERIFY(draw >= 0.0 && draw < 1.0);
        QCOMPARE(readJSON(fifo), (QJsonObject{{"draw", draw}}));

        const QString folder = home.path() + "/folder.json";
        QVERIFY(QDir().mkpath(folder + "/inside"));
        const double unkept = rolloutDraw(folder);
        QVERIFY(unkept >= 0.0 && unkept < 1.0);
        QVERIFY(QFileInfo(folder).isDir());
    }
};

QTEST_GUILESS_MAIN(PhasedRolloutTest)
#include "test_phased_rollout.moc"
