// storeProviderKey and providerKey over the in-memory secret store: naming of the item (the
// bundle's key-chain prefix), the update-then-add sequence and its error paths, and decoding of
// what comes back.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/key_store.h"
#include "platform/linux/libsecret_store.h"
#include "support/fake_secret_store.h"

#include <QtTest>

using namespace tallowbay;
using test::FakeSecretStore;
using Status = SecretStore::Status;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

// Must differ from the int value of each Status a table forces, because forced() turns this number
// into "no override".
constexpr int notForced = -1;

// Turns a table cell back into the fake's optional override. notForced becomes nullopt, which
// leaves the fake to answer from its items; any other number is cast without a check, so a cell
// may hold only notForced or int(Status::...).
std::optional<Status> forced(int value) {
    if (value == notForced)
        return std::nullopt;
    return static_cast<Status>(value);
}

} // namespace

// Each test body that needs a store makes its own, so items, call counts and forced results never
// carry over from one row to the next.
class KeyStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The prefix is the bundle identifier without its last component, plus ".".
    void keychainPrefixOfTheIdentifier_data() {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("reverse DNS") << "app.tallowbay.agent"
                                     << "app.tallowbay.";
        QTest::newRow("two components") << "tallowbay.agent"
                                        << "tallowbay.";
        // With no dot to cut at, nothing is left of the identifier and the prefix is "." alone,
        // not the whole name and not an empty text.
        QTest::newRow("one component") << "tallowbay"
                                       << ".";
        // The last component is the empty text after the final dot, so removing it and adding "."
        // gives the identifier back unchanged.
        QTest::newRow("trailing dot") << "app.tallowbay."
                                      << "app.tallowbay.";
        QTest::newRow("empty") << ""
                               << ".";
    }
    void keychainPrefixOfTheIdentifier() {
        QFETCH(QString, identifier);
        QFETCH(QString, prefix);
        BundleConstants constants;
        constants.bundleIdentifier = identifier;
        QCOMPARE(constants.keychainPrefix(), prefix);
    }

    void storeNamesTheItemAndReplacesIt() {
        FakeSecretStore fake;
        // The user is the second half of an item's key, beside the prefixed provider name.
        fake.user = "alice";
        storeProviderKey(fake, keychainPrefix, "deepseek", " sk-1 ");
        const QPair<QString, QString> pair{keychainPrefix + "deepseek", "alice"};
        const QList<QPair<QString, QString>> onlyItem{pair};
        // Comparing the whole list of keys, not just looking one up, also shows that no second
        // item was written under another name.
        QCOMPARE(fake.items.keys(), onlyItem);
        QCOMPARE(fake.items.value(pair), QByteArray(" sk-1 ")); // stored as passed, untrimmed

        // A second store for the same provider and user must overwrite the bytes in place. Update
        // is tried first both times: the first time it finds nothing and add follows, the second
        // time it succeeds, hence two updates but one add.
        storeProviderKey(fake, keychainPrefix, "deepseek", "密钥");
        QCOMPARE(fake.items.size(), 1);
        QCOMPARE(fake.items.value(pair), QStringLiteral("密钥").toUtf8());
        QCOMPARE(fake.updateCalls, 2);
        QCOMPARE(fake.addCalls, 1); // only for the first store, when there was no item
    }

    void storeOutcomes_data() {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<int>("updateResult"); // forced result of update, or notForced
        QTest::addColumn<int>("addResult");    // forced result of add, or notForced
        QTest::addColumn<bool>("throws");
        QTest::addColumn<int>("addCalls");

        // The result columns hold int so that they can also carry notForced; forced() casts the
        // numbers back.
        const int failed = int(Status::failed), notFound = int(Status::itemNotFound);
        QTest::newRow("missing item is added") << false << notForced << notForced << false << 1;
        QTest::newRow("existing item is updated") << true << notForced << notForced << false << 0;
        // Only itemNotFound from update may lead to an add. A plain failure ends the store at
        // once, even where no item exists, so addCalls stays 0 in this row and the next.
        QTest::newRow("update refused: no add") << true << failed << notForced << true << 0;
        QTest::newRow("update refused, no item: no add")
            << false << failed << notForced << true << 0;
        QTest::newRow("add refused") << false << notForced << failed << true << 1;
        // From add, itemNotFound is a failure like any other: it neither starts another round nor
        // counts as success.
        QTest::newRow("add reports not found") << false << notForced << notFound << true << 1;
    }
    void storeOutcomes() {
        QFETCH(bool, existing);
        QFETCH(int, updateResult);
        QFETCH(int, addResult);
        QFETCH(bool, throws);
        QFETCH(int, addCalls);
        FakeSecretStore fake;
        if (existing)
            fake.items.insert({keychainPrefix + "openai", fake.user}, "sk-old");
        fake.failUpdateWith = forced(updateResult);
        fake.failAddWith = forced(addResult);

        bool threw = false;
        // Only UpdateError is caught, so an exception of another type fails the row even where
        // throws is true.
        try {
            storeProviderKey(fake, keychainPrefix, "openai", "sk-new");
        } catch (const UpdateError& e) {
            QCOMPARE(e, UpdateError(UpdateError::unavailable));
            threw = true;
        }
        QCOMPARE(threw, throws);
        // Holds for throwing rows too: a refused update is not tried again.
        QCOMPARE(fake.updateCalls, 1);
        QCOMPARE(fake.addCalls, addCalls);
        if (!throws)
            QCOMPARE(fake.items.value({keychainPrefix + "openai", fake.user}),
                     QByteArray("sk-new"));
    }

    void lookupDecodesExactly_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("key");

        QTest::newRow("plain") << QByteArray("sk-abc") << true << "sk-abc";
        QTest::newRow("white space kept") << QByteArray(" sk \t\n") << true << " sk \t\n";
        QTest::newRow("non-ASCII") << QStringLiteral("密钥🔑").toUtf8() << true << "密钥🔑";
        // A decoder that strips the mark would return "sk" and so change the key.
        QTest::newRow("leading byte order mark kept")
            << QByteArray("\xef\xbb\xbfsk") << true << QString(QChar(0xFEFF)) + "sk";
        // The explicit length is needed: built from the pointer alone, the array would end at the
        // NUL and hold just "a".
        QTest::newRow("inner NUL kept")
            << QByteArray("a\0b", 3) << true << QString("a") + QChar(0) + "b";
        // An item that exists but is empty is found, with an empty key; only a missing or
        // undecodable item gives nullopt.
        QTest::newRow("empty item") << QByteArray("") << true << "";
        // Invalid UTF-8 refuses the whole value instead of putting replacement characters into the
        // key. The four rows are a byte that UTF-8 never uses, a two-byte sequence cut after its
        // first byte, "/" spelled in two bytes, and U+D800 written as three bytes.
        QTest::newRow("invalid byte") << QByteArray("sk\xff") << false << "";
        QTest::newRow("truncated sequence") << QByteArray("sk\xc3") << false << "";
        QTest::newRow("overlong encoding") << QByteArray("\xc0\xaf") << false << "";
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false << "";
    }
    void lookupDecodesExactly() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, found);
        QFETCH(QString, key);
        FakeSecretStore fake;
        fake.items.insert({keychainPrefix + "openai", fake.user}, stored);
        const std::optional<QString> result = providerKey(fake, keychainPrefix, "openai");
        QCOMPARE(result.has_value(), found);
        if (found)
            QCOMPARE(*result, key);
    }

    void lookupFindsOnlyItsOwnItem() {
        FakeSecretStore fake;
        // Three near misses for "openai": the right name under another user, another provider of
        // the same user, and the bare name without the prefix. Name and user must both match.
        fake.items.insert({keychainPrefix + "openai", "someone-else"}, "sk-theirs");
        fake.items.insert({keychainPrefix + "deepseek", fake.user}, "sk-deepseek");
        fake.items.insert({"openai", fake.user}, "sk-without-prefix");
        QCOMPARE(providerKey(fake, keychainPrefix, "openai"), std::nullopt);
        QCOMPARE(providerKey(fake, keychainPrefix, "deepseek"),
                 std::optional<QString>("sk-deepseek"));

        // The item is still there, but a failing lookup gives the same nullopt as a missing item,
        // and no exception.
        fake.lookupFails = true;
        QCOMPARE(providerKey(fake, keychainPrefix, "deepseek"), std::nullopt);
    }

    // The secret-store library is loaded on first use; a system without it gets the same
    // outcomes as a refused store: nothing stored, no key found.
    void missingLibraryFailsEveryCall() {
        // No library has this name, so loading fails and the calls below run without one.
        LibsecretStore store(1000, "libtallowbay-absent-secret-store.so.0");
        QCOMPARE(store.copyMatching(keychainPrefix + "openai", "alice"), std::nullopt);
        QCOMPARE(store.update(keychainPrefix + "openai", "alice", "k"), Status::failed);
        QCOMPARE(store.add(keychainPrefix + "openai", "alice", "k"), Status::failed);
        QCOMPARE(providerKey(store, keychainPrefix, "openai"), std::nullopt);
        try {
            storeProviderKey(store, keychainPrefix, "openai", "sk-1");
            // Reached only if the call above returns, which would mean that the failed update and
            // add went unreported.
            QFAIL("stored without a secret store");
        } catch (const UpdateError& error) {
            QCOMPARE(error, UpdateError(UpdateError::unavailable));
        }
    }
};

QTEST_GUILESS_MAIN(KeyStoreTest)
#include "test_key_store.moc"
