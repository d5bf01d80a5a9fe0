// workerEnvironment's provider key variables: which one is set, from which stored key, and
// when the key store is not asked at all.
#include "app/built_constants.h"
#include "core/launch_environment.h"
#include "support/fake_secret_store.h"

#include <QJsonDocument>
#include <QtTest>

using namespace tallowbay;
using test::FakeSecretStore;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

// Stands for a variable that is not in the environment at all, so that a row can tell it from one
// that is set to empty text.
const QString absent = QStringLiteral("(absent)");
const QString deepseekVariable = QStringLiteral("TALLOWBAY_DEEPSEEK_KEY");
const QString openaiVariable = QStringLiteral("TALLOWBAY_OPENAI_KEY");

} // namespace

// Each row runs workerEnvironment once and checks both variables and the number of store lookups,
// so an extra query fails a row even when the values are right.
class WorkerEnvironmentKeysTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this with keyVariables by name and runs that once per row; QFETCH there needs
    // the same column names and types.
    void keyVariables_data() {
        QTest::addColumn<QByteArray>("configuration");
        QTest::addColumn<QByteArray>("deepseekItem"); // empty: no item
        QTest::addColumn<QByteArray>("openaiItem");   // empty: no item
        QTest::addColumn<QString>("deepseekValue");   // or absent
        QTest::addColumn<QString>("openaiValue");     // or absent

        // A missing key still sets the variable, to empty text, and the stored openai key does not
        // fill in for it.
        QTest::newRow("deepseek with flag, no key: empty text")
            << QByteArray(R"({"chat_provider":"deepseek","deepseek_keychain":true})")
            << QByteArray() << QByteArray("sk-oa") << QString("") << absent;
        // The spaces around the key must survive: it is handed on untrimmed.
        QTest::newRow("deepseek with flag and key")
            << QByteArray(R"({"chat_provider":"deepseek","deepseek_keychain":true})")
            << QByteArray(" sk-ds ") << QByteArray("sk-oa") << QString(" sk-ds ") << absent;
        // A provider that is not a string counts as openai, just as a missing one does.
        QTest::newRow("provider a number: openai")
            << QByteArray(R"({"chat_provider":5,"openai_keychain":true})") << QByteArray("sk-ds")
            << QByteArray("sk-oa") << absent << QString("sk-oa");
        // Only the chosen provider's flag matters, so the openai flag cannot bring in either key
        // here.
        QTest::newRow("deepseek without its flag, openai flag set")
            << QByteArray(
                   R"({"chat_provider":"deepseek","deepseek_keychain":false,"openai_keychain":true})")
            << QByteArray("sk-ds") << QByteArray("sk-oa") << absent << absent;
        // A flag counts only as the JSON boolean true; the text "true" and the number 1 leave the
        // variable out.
        QTest::newRow("openai flag as text")
            << QByteArray(R"({"chat_provider":"openai","openai_keychain":"true"})") << QByteArray()
            << QByteArray("sk-oa") << absent << absent;
        QTest::newRow("deepseek flag as text")
            << QByteArray(R"({"chat_provider":"deepseek","deepseek_keychain":"true"})")
            << QByteArray("sk-ds") << QByteArray() << absent << absent;
        QTest::newRow("flag as number")
            << QByteArray(R"({"chat_provider":"openai","openai_keychain":1})") << QByteArray()
            << QByteArray("sk-oa") << absent << absent;
        QTest::newRow("no provider: openai")
            << QByteArray(R"({"openai_keychain":true})") << QByteArray() << QByteArray("sk-oa")
            << absent << QString("sk-oa");
        // The provider falls back to openai, but without its flag no key is handed on.
        QTest::newRow("empty configuration")
            << QByteArray("{}") << QByteArray("sk-ds") << QByteArray("sk-oa") << absent << absent;
        QTest::newRow("other provider")
            << QByteArray(
                   R"({"chat_provider":"anthropic","openai_keychain":true,"deepseek_keychain":true})")
            << QByteArray("sk-ds") << QByteArray("sk-oa") << absent << absent;
        QTest::newRow("provider name is case-sensitive")
            << QByteArray(R"({"chat_provider":"DeepSeek","deepseek_keychain":true})")
            << QByteArray("sk-ds") << QByteArray() << absent << absent;
        // The byte 0xff never occurs in valid UTF-8. The item is found and looked up, yet its
        // value becomes empty text instead of a partly decoded key.
        QTest::newRow("stored key not UTF-8: empty text")
            << QByteArray(R"({"chat_provider":"openai","openai_keychain":true})") << QByteArray()
            << QByteArray("sk\xff") << absent << QString("");
    }
    void keyVariables() {
        QFETCH(QByteArray, configuration);
        QFETCH(QByteArray, deepseekItem);
        QFETCH(QByteArray, openaiItem);
        QFETCH(QString, deepseekValue);
        QFETCH(QString, openaiValue);

        // A new store for each row, so lookupCalls counts this row's queries alone.
        FakeSecretStore store;
        if (!deepseekItem.isEmpty())
            store.items.insert({keychainPrefix + "deepseek", store.user}, deepseekItem);
        if (!openaiItem.isEmpty())
            store.items.insert({keychainPrefix + "openai", store.user}, openaiItem);
        // Stale values from the agent's own environment never stand in for a missing one.
        const Environment inherited{
            {"HOME", "/home/u"}, {deepseekVariable, "stale"}, {openaiVariable, "stale"}};
        // Text that does not parse gives an empty object, so a typing error in a row would behave
        // like "{}" and not fail here.
        const QJsonObject config = QJsonDocument::fromJson(configuration).object();

        const Environment env = workerEnvironment("/Apps/Tallowbay.app/Contents/Resources", config,
                                                  store, keychainPrefix, inherited, "/home/u");
        // Presence is checked first, because an empty value is a valid result in some rows.
        QCOMPARE(env.contains(deepseekVariable) ? env.value(deepseekVariable) : absent,
                 deepseekValue);
        QCOMPARE(env.contains(openaiVariable) ? env.value(openaiVariable) : absent, openaiValue);
        // The key chain is asked only for the one key that is handed on.
        const int handedOn = (deepseekValue != absent) + (openaiValue != absent);
        // Expecting empty text still counts as one: in the first row "" differs from absent, so
        // handedOn is 1 + 0 and one lookup must happen although no item is found. Where both are
        // absent, it must be 0.
        QCOMPARE(store.lookupCalls, handedOn);
    }
};

QTEST_GUILESS_MAIN(WorkerEnvironmentKeysTest)
#include "test_worker_environment_keys.moc"
