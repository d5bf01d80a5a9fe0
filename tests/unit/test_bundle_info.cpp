// Reading a bundle's Info.plist: only a regular file of bounded size is read, and nothing at
// its path may block the reader.
#include "platform/bundle.h"
#include "support/fifo.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A valid Info.plist padded with white space inside the dictionary to exactly size bytes.
QByteArray plistOfSize(qint64 size) {
    QByteArray text = infoPlist("app.example.one", "<string>1.2.3</string>");
    const qsizetype at = text.indexOf("</dict>");
    // White space between elements means nothing in a property list, so only the length changes.
    // With a text of 300 bytes and a size of 1,000, 700 spaces go in; size must not be below the
    // unpadded length.
    text.insert(at, QByteArray(size - text.size(), ' '));
    return text;
}

} // namespace

class BundleInfoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAPlistUpToTheCap_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readable");
        QTest::newRow("at the cap") << "file" << true;
        QTest::newRow("link to a plist at the cap") << "link" << true;
        QTest::newRow("one byte over the cap") << "over" << false;
        QTest::newRow("FIFO") << "fifo" << false;
        // This kind is itself the link target that the last branch uses. The device never ends, so
        // a reader waiting for its end would hang.
        QTest::newRow("link to /dev/zero") << "/dev/zero" << false;
    }
    void readsAPlistUpToTheCap() {
        QFETCH(QString, kind);
        QFETCH(bool, readable);
        TempHome home;
        const QString bundle = home.path() + "/One.app";
        const QString plist = bundle + "/Contents/Info.plist";
        QVERIFY(QDir().mkpath(bundle + "/Contents"));
        if (kind == "file" || kind == "over") {
            // Both sizes come from the reader's own constant, so the rows stay at the cap and one
            // byte past it when the constant changes.
            writeFile(plist, plistOfSize(infoPlistReadCap + (kind == "over" ? 1 : 0)));
        } else if (kind == "link") {
            writeFile(home.path() + "/elsewhere.plist", plistOfSize(infoPlistReadCap));
            QVERIFY(QFile::link(home.path() + "/elsewhere.plist", plist));
        } else if (kind == "fifo") {
            QVERIFY(makeFifo(plist));
        } else {
            QVERIFY(QFile::link(kind, plist));
        }

        std::optional<BundleInfo> info;
        // The lambda fills info by reference, so info is looked at only after finishesPromptly has
        // reported success.
        QVERIFY2(finishesPromptly(plist, [&] { info = readBundle(bundle); }), "readBundle blocked");
        QCOMPARE(info.has_value(), readable);
        // A mismatch in the comparison above leaves the test, so info holds a value here.
        if (readable) {
            QCOMPARE(info->identifier, QStringLiteral("app.example.one"));
            QCOMPARE(info->shortVersion, QVariant(QStringLiteral("1.2.3")));
            QCOMPARE(info->executableName, QStringLiteral("Tallowbay"));
        }
    }
};

QTEST_GUILESS_MAIN(BundleInfoTest)
#include "test_bundle_info.moc"
