// What pairing accepts from the console and writes into the two configuration files.
#include "core/errors.h"
#include "network/pairing_answer.h"
#include "pairing/pairing_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace tallowbay;

namespace {

// Appends the whole unit each time, so count is a number of units, not of UTF-16 code units: 31
// copies of a four-unit emoji give a string of size 124. A count of zero gives an empty string.
QString repeated(const QString& unit, int count) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// The shortest length the rows below expect to be accepted; the same string with 31 letters is
// refused.
const QString token32 = repeated(QStringLiteral("t"), 32);

QByteArray answer(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// How pairingTokens() ends for a body: accepted returns the tokens, refused throws UpdateError
// with the value unavailable, notJson throws PlatformError.
enum class Outcome { accepted, refused, notJson };

} // namespace

// Has to stand at global scope and ahead of the addColumn and QFETCH calls that use Outcome as a
// column type.
Q_DECLARE_METATYPE(Outcome)

class PairingRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answerRules_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Outcome>("outcome");
        const auto tokens = [](const QString& write, const QString& worker) {
            return QJsonObject{{"write_token", write}, {"worker_token", worker}};
        };
        // Starts from two valid tokens and adds one member under another name, so the outcome of
        // such a row depends on that member alone.
        const auto with = [&](const char* key, const QJsonValue& value) {
            QJsonObject object = tokens(token32, token32);
            object.insert(QLatin1String(key), value);
            return answer(object);
        };
        const QString short31 = repeated(QStringLiteral("t"), 31);
        QTest::newRow("two tokens of 32") << answer(tokens(token32, token32)) << Outcome::accepted;
        QTest::newRow("write token of 31") << answer(tokens(short31, token32)) << Outcome::refused;
        QTest::newRow("worker token of 31") << answer(tokens(token32, short31)) << Outcome::refused;
        // Counted in user-perceived characters: "e" + a combining acute accent is one, and
        // so is a thumbs-up with a skin tone (four UTF-16 units, two code points).
        const QString accented = repeated(QStringLiteral("e\u0301"), 32);
        // Only this row tells the ways of counting apart. 31 emoji are 62 code points and 124
        // UTF-16 units, so counting either would pass the minimum of 32; the accented token above
        // reaches 32 by any count.
        const QString thumbs = repeated(QStringLiteral("\U0001F44D\U0001F3FD"), 31);
        QTest::newRow("32 accented letters (64 code points)")
            << answer(tokens(accented, token32)) << Outcome::accepted;
        QTest::newRow("31 emoji with modifiers (124 UTF-16 units)")
            << answer(tokens(token32, thumbs)) << Outcome::refused;
        QTest::newRow("extra string member")
            << with("note", QStringLiteral("x")) << Outcome::accepted;
        QTest::newRow("boolean member") << with("admin", true) << Outcome::refused;
        QTest::newRow("number member") << with("expires", 3600) << Outcome::refused;
        QTest::newRow("null member") << with("note", QJsonValue::Null) << Outcome::refused;
        QTest::newRow("array member") << with("scopes", QJsonArray{"a"}) << Outcome::refused;
        QTest::newRow("object member") << with("mac", QJsonObject{}) << Outcome::refused;
        // The key is present but its value is not a string, which is refused like a missing token.
        QTest::newRow("token as a number")
            << answer(QJsonObject{{"write_token", 1e40}, {"worker_token", token32}})
            << Outcome::refused;
        QTest::newRow("worker token missing")
            << answer(QJsonObject{{"write_token", token32}}) << Outcome::refused;
        // Well-formed JSON with the wrong shape counts as refused, not as notJson.
        QTest::newRow("top level array")
            << QJsonDocument(QJsonArray{token32}).toJson() << Outcome::refused;
        QTest::newRow("HTML") << QByteArray("<html>maintenance</html>") << Outcome::notJson;
        QTest::newRow("empty body") << QByteArray() << Outcome::notJson;
        // A lone string is valid JSON text, but QJsonDocument holds only an object or an array at
        // the top level, so this row belongs with the unparsable bodies.
        QTest::newRow("bare string") << QByteArray("\"x\"") << Outcome::notJson;
        QByteArray broken = answer(tokens(token32, token32));
        // Replaces each run of four letters, eight per token, by four bytes of which the middle
        // two never occur in UTF-8. Quotes, braces and lengths stay intact, so only the encoding
        // is wrong.
        broken.replace("tttt", "t\xff\xfet");
        QTest::newRow("not UTF-8") << broken << Outcome::notJson;
    }
    void answerRules() {
        QFETCH(QByteArray, body);
        QFETCH(Outcome, outcome);
        switch (outcome) {
        case Outcome::accepted: {
            // An exception here fails the row. The expected tokens come from Qt's own parse of the
            // same bytes, so they must come back unaltered, combining marks included.
            const PairingTokens tokens = pairingTokens(body);
            const QJsonObject object = QJsonDocument::fromJson(body).object();
            QCOMPARE(tokens.writeToken, object.value("write_token").toString());
            QCOMPARE(tokens.workerToken, object.value("worker_token").toString());
            break;
        }
        case Outcome::refused:
            // Caught by hand because the error's value has to be compared as well as its type. If
            // nothing is thrown, QFAIL ends the test.
            try {
                pairingTokens(body);
                QFAIL("accepted");
            } catch (const UpdateError& error) {
                QCOMPARE(error.value, UpdateError::unavailable);
            }
            break;
        case Outcome::notJson:
            QVERIFY_THROWS_EXCEPTION(PlatformError, pairingTokens(body));
            break;
        }
    }

    // The login body is built by hand (into one buffer that can be wiped); Qt's JSON writer
    // is the reference for what it must hold.
    void loginBodyIsWhatQtsWriterGives_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << QStringLiteral("hunter2");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks") << QStringLiteral("   ");
        QTest::newRow("quote, backslash and slash") << QStringLiteral("a\"b\\c/d");
        QTest::newRow("control characters")
            << QStringLiteral("\b\f\n\r\t") + QChar(0) + QChar(0x1f) + QChar(0x7f);
        QTest::newRow("two, three and four bytes of UTF-8")
            << QStringLiteral("é密码") + QString::fromUcs4(U"\U0001F511");
        QTest::newRow("line and paragraph separators") << QStringLiteral("\u2028\u2029");
    }
    void loginBodyIsWhatQtsWriterGives() {
        QFETCH(QString, password);
        const QByteArray expected =
            QJsonDocument(QJsonObject{{"password", password}}).toJson(QJsonDocument::Compact);
        // Compares bytes, so spacing and the choice of escapes count too: "hunter2" must give
        // {"password":"hunter2"}. The next check parses the body back to the password.
        QCOMPARE(loginBody(password), expected);
        QCOMPARE(QJsonDocument::fromJson(loginBody(password)).object().value("password"),
                 QJsonValue(password));
    }

    // The rows fix the merge rule: endpoint and worker_token are overwritten, mode is filled in
    // only when the key is absent, and other members stay as they were.
    void workerConfigurationIsMerged_data() {
        QTest::addColumn<QJsonObject>("before");
        QTest::addColumn<QJsonObject>("after");
        const QString origin = QStringLiteral("https://console.example:9443");
        QTest::newRow("empty") << QJsonObject{}
                               << QJsonObject{{"endpoint", origin},
                                              {"worker_token", token32},
                                              {"mode", "workspace-write"}};
        // The mode is kept although it is an array rather than a string: the merge must not check
        // or repair a value it finds.
        QTest::newRow("mode of another type, provider settings, old endpoint and token")
            << QJsonObject{{"endpoint", "https://old.example"},
                           {"worker_token", "old"},
                           {"mode", QJsonArray{"read-only", 2}},
                           {"chat_provider", "deepseek"},
                           {"deepseek_keychain", true}}
            << QJsonObject{{"endpoint", origin},
                           {"worker_token", token32},
                           {"mode", QJsonArray{"read-only", 2}},
                           {"chat_provider", "deepseek"},
                           {"deepseek_keychain", true}};
        // QJsonObject tells a null member from a missing one, so a null mode counts as present and
        // does not get the default.
        QTest::newRow("mode null is kept")
            << QJsonObject{{"mode", QJsonValue::Null}}
            << QJsonObject{
                   {"endpoint", origin}, {"worker_token", token32}, {"mode", QJsonValue::Null}};
    }
    void workerConfigurationIsMerged() {
        QFETCH(QJsonObject, before);
        QFETCH(QJsonObject, after);
        // The origin must equal the one in the data function, since the expected objects are built
        // from it. Member order does not matter in this comparison.
        QCOMPARE(pairedWorkerConfiguration(before, QStringLiteral("https://console.example:9443"),
                                           token32),
                 after);
    }

    void metricsConfigurationHasExactlyTwoKeys() {
        const QString origin = QStringLiteral("https://console.example");
        // Comparing whole objects makes any extra key fail. The path is appended to an origin
        // without a trailing slash, and the parentheses keep the commas in the braces from
        // splitting the macro's arguments.
        QCOMPARE(pairedMetricsConfiguration(origin, token32),
                 (QJsonObject{{"endpoint", "https://console.example/v1/metrics"},
                              {"write_token", token32}}));
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(PairingRulesTest)
#include "test_pairing_rules.moc"
