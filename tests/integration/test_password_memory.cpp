// After a pairing, the admin password is nowhere in the memory of the process that paired.
// A real process (tests/fixtures/config_writer) types the password into the settings window's
// password field key by key, as a user does, presses the pair button and pairs with the
// stand-in console on the development origin; its whole memory is then searched through
// /proc/<pid>/mem while it still runs.
#include "app/built_constants.h"
#include "support/process_memory.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QtTest>

#include <tuple>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

QByteArray utf16(const QString& text) {
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// Where each copy (or the rest of one) begins, with the 32 bytes in front of it (an
// allocator's or a container's header tells a live buffer from a freed one) and the mapping it
// lies in: the first of each run of pieces that follow one another in memory.
void reportWhere(qint64 pid, const QList<QByteArray>& asUtf8, const QList<QByteArray>& asUtf16) {
    for (const auto& [encoding, pieces, unit] :
         {std::tuple("UTF-8", &asUtf8, 1), std::tuple("UTF-16", &asUtf16, 2)}) {
        const QList<MemoryOccurrence> found = findInProcessMemory(pid, *pieces);
        QSet<quint64> starts;
        for (const MemoryOccurrence& at : found)
            starts.insert(at.address);
        for (const MemoryOccurrence& at : found) {
            if (at.needle > 0 && starts.contains(at.address - quint64(unit)))
                continue;
            const QByteArray before = readProcessMemory(pid, at.address - 32, 32);
            qInfo("a copy in %s from piece %lld at 0x%llx, after %s, in %s", encoding,
                  qlonglong(at.needle), qulonglong(at.address), before.toHex(' ').constData(),
                  at.mapping.constData());
        }
    }
}

} // namespace

class PasswordMemoryTest : public QObject {
    Q_OBJECT

    StandInConsole console{8443};

private Q_SLOTS:
    void initTestCase() {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's allocator keeps freed blocks untouched in quarantine and reserves
        // terabytes of address space: neither the production allocator's behaviour nor memory
        // that can be read through.
        QSKIP("not meaningful under AddressSanitizer");
#endif
        QCOMPARE(builtConstants().website, QStringLiteral("https://localhost:8443"));
        QVERIFY(console.start());
    }

    void noCopyOfThePasswordAfterPairing() {
        TempHome home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess writer;
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(CONFIG_WRITER), {QStringLiteral("pair-typed")});
        QVERIFY(writer.waitForStarted(10'000));
        const QString password = console.adminPassword();
        writer.write(password.toUtf8() + '\n');

        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        while (!output.contains('\n') && clock.elapsed() < 60'000 &&
               writer.state() == QProcess::Running) {
            writer.waitForReadyRead(100);
            output += writer.readAllStandardOutput();
        }
        QCOMPARE(output.trimmed(), QByteArray("done 0"));

        // The scan sees the heap: the note line's text is found there.
        const qint64 pid = writer.processId();
        QVERIFY(occurrencesInProcessMemory(pid, {utf16(QStringLiteral("配对成功。"))}) > 0);
        // Every piece of 8 characters, in both encodings: the allocator writes its own
        // pointers over the start of a freed block, and the rest of a copy that was not
        // cleared still shows.
        QVERIFY(password.size() >= 16);
        QList<QByteArray> asUtf8;
        QList<QByteArray> asUtf16;
        for (qsizetype at = 0; at + 8 <= password.size(); ++at) {
            asUtf8.append(password.mid(at, 8).toUtf8());
            asUtf16.append(utf16(password.mid(at, 8)));
        }
        const qsizetype inUtf8 = occurrencesInProcessMemory(pid, asUtf8);
        const qsizetype inUtf16 = occurrencesInProcessMemory(pid, asUtf16);
        qInfo("pieces of the password left: %lld in UTF-8, %lld in UTF-16", qlonglong(inUtf8),
              qlonglong(inUtf16));
        if (inUtf8 != 0 || inUtf16 != 0)
            reportWhere(pid, asUtf8, asUtf16);
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(10'000));
        QCOMPARE(writer.exitCode(), 0);
        QCOMPARE(inUtf8, 0);
        QCOMPARE(inUtf16, 0);
    }
};

QTEST_GUILESS_MAIN(PasswordMemoryTest)
#include "test_password_memory.moc"
