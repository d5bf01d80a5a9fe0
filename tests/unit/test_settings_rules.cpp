// The pure rules of the settings: trimming, counting user-perceived characters, the Codex
// path check and the turning of a worker's test answer into the note line's text.
#include "settings/provider_probe.h"
#include "settings/tool_settings.h"
#include "shared/text_rules.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tallowbay;

namespace {

// The three texts are compared letter for letter, full-width punctuation included, so a change of
// wording in the probe has to be made here too.
const QString success = QStringLiteral("DeepSeek 密钥和模型验证成功。可在圆屏单击 BOOT "
                                       "开始录音，再次单击发送；识别与朗读会在实际对话时验证。");
const QString general = QStringLiteral("连接验证失败，请检查网络、密钥和模型。");
// The start of a message that names its cause; the rows below append the worker's error text or
// "unknown_error" straight after the colon.
const QString failedWith = QStringLiteral("连接验证失败：");

// A count of zero gives the empty string. The length test uses it to put 128 copies of one cluster
// side by side.
QString repeated(const QString& unit, int times) {
    QString text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

} // namespace

class SettingsRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void trimming_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("trimmed");
        QTest::newRow("plain") << "deepseek-chat"
                               << "deepseek-chat";
        QTest::newRow("spaces, tabs and line breaks") << " \t\r\n deepseek chat \n\t"
                                                      << "deepseek chat";
        // U+200B is a format character and not white space to Qt, so QString::trimmed() would
        // leave it in place; this row needs a rule of its own.
        QTest::newRow("zero width space at both ends")
            << QString(QChar(0x200B)) + "model" + QChar(0x200B) << "model";
        QTest::newRow("no-break, ideographic, next line, separators")
            << QString(QChar(0x00A0)) + QChar(0x3000) + QChar(0x0085) + "x" + QChar(0x2028) +
                   QChar(0x2029) + QChar(0x202F)
            << "x";
        // Only the outermost two spaces go here. The zero width space and the line break would be
        // trimmed at an end, but between "a" and "b" they belong to the text.
        QTest::newRow("inner characters stay")
            << QString(" a") + QChar(0x200B) + "\n b " << QString("a") + QChar(0x200B) + "\n b";
        // With nothing else in the text, trimming from both ends has to stop at the empty string.
        QTest::newRow("only white space") << QString(" \n") + QChar(0x200B) + QChar(0x3000) << "";
        // U+FEFF is invisible too but is kept: the trailing space goes and the mark in front
        // stays.
        QTest::newRow("byte order mark is no space")
            << QString(QChar(0xFEFF)) + "k " << QString(QChar(0xFEFF)) + "k";
        // The key emoji is a surrogate pair, two QChars in UTF-16, so a trim that steps by single
        // units must not split it.
        QTest::newRow("emoji at the end kept whole") << " 🔑 "
                                                     << "🔑";
    }
    void trimming() {
        QFETCH(QString, text);
        QFETCH(QString, trimmed);
        QCOMPARE(trimmedText(text), trimmed);
    }

    // The length counts grapheme clusters, neither QChars nor code points. The family is three
    // emoji of two QChars each plus two joiners, 8 QChars in all, and still counts as 1; "e" with
    // its accent is 2 QChars and counts as 1.
    void userPerceivedCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("ASCII") << "deepseek-chat" << 13;
        QTest::newRow("CJK") << "深度求索" << 4;
        QTest::newRow("e with combining acute") << "e\u0301" << 1;
        QTest::newRow("flag of two regional indicators") << "🇨🇳" << 1;
        QTest::newRow("family joined by U+200D") << "👨‍👩‍👧" << 1;
        QTest::newRow("skin tone modifier") << "👍🏽" << 1;
        QTest::newRow("CR LF") << "\r\n" << 1;
        // A leading consonant, a vowel and a trailing consonant form one syllable. When repeated,
        // the next leading consonant starts a new cluster, which the 128-fold check relies on.
        QTest::newRow("Hangul jamo syllable") << "\u1100\u1161\u11A8" << 1;
    }
    void userPerceivedCharacters() {
        QFETCH(QString, text);
        QFETCH(int, length);
        QCOMPARE(userPerceivedLength(text), qsizetype(length));
        // Repetition adds up: a cluster never merges with its neighbour of the same kind
        // (flags pair up two by two).
        if (length == 1)
            QCOMPARE(userPerceivedLength(repeated(text, 128)), qsizetype(128));
    }

    // Each row names an entry of the folder that codexPathCheck() builds. A link is judged by its
    // target, and both a regular file and execute permission are required.
    void codexPathCheck_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("executable");
        QTest::newRow("executable file") << "codex" << true;
        QTest::newRow("link to an executable file") << "codex-link" << true;
        QTest::newRow("file without execute permission") << "plain" << false;
        QTest::newRow("missing") << "missing" << false;
        // On a directory the execute bit means it may be entered, so a check of the permission
        // alone would accept this row.
        QTest::newRow("directory with execute permission") << "folder" << false;
        QTest::newRow("link to nothing") << "dangling" << false;
        // A system call reads a name up to its first NUL, so "codex", NUL, "x" would reach the
        // real executable "codex". The QString is longer than that name, and the check has to
        // answer false.
        QTest::newRow("NUL cuts to an executable name")
            << QString("codex") + QChar(0) + "x" << false;
    }
    // Builds the same folder for every row, so a row differs in the name it asks for and in
    // nothing else. No entry is made for "missing".
    void codexPathCheck() {
        QFETCH(QString, name);
        QFETCH(bool, executable);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile codex(dir.filePath("codex"));
        QVERIFY(codex.open(QIODevice::WriteOnly));
        codex.write("#!/bin/sh\n");
        codex.close();
        // Permissions are set after the close because a newly created file gets no execute bit;
        // "plain" below is left without one.
        QVERIFY(codex.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        QVERIFY(QFile::link(dir.filePath("codex"), dir.filePath("codex-link")));
        // "nowhere" is not created, which leaves this link without a target.
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
        QCOMPARE(isExecutableFile(dir.path() + "/" + name), executable);
    }

    void relativeCodexPathIsTakenAsItStands() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile codex(dir.filePath("codex"));
        QVERIFY(codex.open(QIODevice::WriteOnly));
        codex.close();
        QVERIFY(codex.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        // The working directory belongs to the whole process. It is put back before the two
        // results are verified, since a failing QVERIFY returns at once and would leave the later
        // tests in a folder that is about to be removed.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        const bool relative = isExecutableFile("codex");
        // Looked up as an entry "codex" in a folder literally called "~" below the working
        // directory, and there is none.
        const bool tilde = isExecutableFile("~/codex"); // never expanded
        QVERIFY(QDir::setCurrent(before));
        QVERIFY(relative);
        QVERIFY(!tilde);
    }

    // The whole output has to be one JSON object, or the general text is shown. Given an object,
    // success needs "ok" to be the boolean true; otherwise the prefix is followed by "error" if
    // that is a string, and by "unknown_error" if it is absent or of another type.
    void testAnswers_data() {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("message");
        QTest::newRow("ok true") << QByteArray("{\"ok\": true, \"error\": \"\"}") << success;
        QTest::newRow("ok true with an error text")
            << QByteArray("{\"ok\":true,\"error\":\"x\"}") << success;
        QTest::newRow("ok true, line break and spaces around")
            << QByteArray(" \n{\"ok\": true}\n\n") << success;
        QTest::newRow("ok false with error")
            << QByteArray("{\"ok\": false, \"error\": \"quota exceeded\"}")
            << failedWith + "quota exceeded";
        // JSON escapes are decoded, so the escaped quotes and line break arrive as real ones,
        // while the tags stay as plain characters and are not escaped.
        QTest::newRow("error text kept exactly, markup included")
            << QByteArray("{\"ok\": false, \"error\": \"<b>模型</b> \\\"x\\\"\\n\"}")
            << failedWith + "<b>模型</b> \"x\"\n";
        // An empty string is still a string, so it is used as it stands and the message ends at
        // the colon; "unknown_error" does not step in.
        QTest::newRow("empty error text")
            << QByteArray("{\"ok\": false, \"error\": \"\"}") << failedWith;
        QTest::newRow("ok false alone")
            << QByteArray("{\"ok\": false}") << failedWith + "unknown_error";
        QTest::newRow("no ok") << QByteArray("{\"error\": \"bad key\"}") << failedWith + "bad key";
        QTest::newRow("ok as the text true")
            << QByteArray("{\"ok\": \"true\"}") << failedWith + "unknown_error";
        QTest::newRow("ok as the number 1")
            << QByteArray("{\"ok\": 1}") << failedWith + "unknown_error";
        QTest::newRow("error as a number")
            << QByteArray("{\"ok\": false, \"error\": 5}") << failedWith + "unknown_error";
        QTest::newRow("empty object") << QByteArray("{}") << failedWith + "unknown_error";
        QTest::newRow("empty output") << QByteArray() << general;
        QTest::newRow("white space only") << QByteArray(" \n") << general;
        QTest::newRow("array") << QByteArray("[true]") << general;
        QTest::newRow("bare true") << QByteArray("true") << general;
        QTest::newRow("bare text") << QByteArray("\"ok\"") << general;
        QTest::newRow("log line before") << QByteArray("starting\n{\"ok\": true}\n") << general;
        QTest::newRow("text after") << QByteArray("{\"ok\": true}\ndone\n") << general;
        QTest::newRow("two objects") << QByteArray("{\"ok\": true}{\"ok\": true}") << general;
        // The byte 0xFF occurs nowhere in valid UTF-8, so the object is refused as a whole and its
        // "ok" and "error" are not looked at.
        QTest::newRow("invalid UTF-8 in a string")
            << QByteArray("{\"ok\": false, \"error\": \"\xff\"}") << general;
        QTest::newRow("cut short") << QByteArray("{\"ok\": tr") << general;
    }
    void testAnswers() {
        QFETCH(QByteArray, output);
        QFETCH(QString, message);
        QCOMPARE(providerTestMessage(output), message);
    }

    // All four runs carry the same good bytes. They give the success text for answered alone, so
    // the outcome has to be looked at before the output.
    void runOutcomesOtherThanAnAnswer() {
        const QByteArray good = "{\"ok\": true}";
        QCOMPARE(providerTestMessage(ProviderTestRun{ProviderTestRun::Outcome::answered, good}),
                 success);
        for (auto outcome :
             {ProviderTestRun::Outcome::notLaunched, ProviderTestRun::Outcome::timedOut,
              ProviderTestRun::Outcome::unusableOutput})
            QCOMPARE(providerTestMessage(ProviderTestRun{outcome, good}), general);
    }
};

QTEST_GUILESS_MAIN(SettingsRulesTest)
#include "test_settings_rules.moc"
