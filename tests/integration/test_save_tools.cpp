// Saving the voice and tool settings through the window: the checks in their order, the key
// store (a fake, for its refusals), the configuration file on disk and the drain that
// follows. A held metrics service keeps each drain open, so what a save requested stays
// visible.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "support/private_mounts.h"
#include "support/service_sandbox.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

// Rows compare these texts whole with what the window shows, so a change of wording there has to
// be made here too. drainText is looked for in the status line, the others in the note line.
const QString notPaired = QStringLiteral("请先配对。");
const QString badCodex = QStringLiteral("Codex 路径不可执行。");
const QString badModel = QStringLiteral("请填写有效的聊天模型名称。");
const QString saveFailed = QStringLiteral("保存失败，请检查钥匙串授权和配置目录写入权限。");
const QString noDeepSeekKey = QStringLiteral("请先填写 DeepSeek API Key。");
const QString saved = QStringLiteral("已保存到本机，当前任务结束后应用。连接验证不播放声音。");
const QString reconnecting = QStringLiteral("配置已保存，正在重新连接。");
const QString drainText = QStringLiteral("等待任务结束，暂不领取新任务…");

// A paired configuration, with keys of its own that a save must keep.
QJsonObject paired(const QJsonObject& more = {}) {
    // A successful save is compared as a whole object, so the array of mixed types under "unknown"
    // shows that entries the save has no use for come through unchanged.
    QJsonObject object{{"worker_token", QString(40, QChar('t'))},
                       {"endpoint", "https://localhost:8443"},
                       {"mode", "workspace-write"},
                       {"unknown", QJsonArray{1, "two"}}};
    // insert() replaces an entry of the same name, so a row's own value wins over the defaults
    // above.
    for (auto it = more.begin(); it != more.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// An empty object becomes the two bytes "{}", not empty bytes. In the table, empty bytes mean that
// there is no file, so the two cases stay apart.
QByteArray bytesOf(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString repeated(const QString& unit, int times) {
    QString text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

// Every item of the fake key store as "provider=secret", for the providers in use.
QStringList storedKeys(const FakeSecretStore& store) {
    // Items are keyed by a pair whose second part is the user. The prefix is cut off, so prefix +
    // "deepseek" holding "sk-ds" gives "deepseek=sk-ds". Items of another user or prefix are
    // skipped and would not make a row fail.
    QStringList keys;
    for (auto it = store.items.cbegin(); it != store.items.cend(); ++it) {
        if (it.key().second != store.user || !it.key().first.startsWith(keychainPrefix))
            continue;
        keys.append(it.key().first.mid(keychainPrefix.size()) + "=" +
                    QString::fromUtf8(it.value()));
    }
    return keys;
}

// Options of a row: the key store refuses every write, or the configuration folder is
// mounted read-only.
enum Refusal { none, keyStore, folder };

// What a row enters in the window. Provider 0 is DeepSeek and 1 is OpenAI; voice 0 is Stella, 1 is
// Tide and 2 the built-in Mac voice. The numbers are positions in the pop-ups, so reordering those
// changes what the rows mean.
struct Controls {
    int provider = 1;
    QString codex;
    QString key;
    QString model;
    int voice = 0;
};

} // namespace

// The table columns carry these types inside QVariant, which needs them declared as metatypes. The
// macro specialises a Qt template, so it has to stand outside the namespace and after the full
// definitions.
Q_DECLARE_METATYPE(Refusal)
Q_DECLARE_METATYPE(Controls)

class SaveToolsTest : public QObject {
    Q_OBJECT

    // The agent with a metrics service held running, so that a drain stays open.
    struct Fixture {
        // Members are initialised from top to bottom: the agent reference and the file path both
        // come out of the sandbox, so it has to stay first.
        ServiceSandbox sandbox;
        AppDelegate& agent = sandbox.agent();
        QString file = agent.config(Service::worker);
        QString folderOfFixtures;

        // The hold is placed before the tick, so that the metrics service is already held when the
        // agent first acts on its configuration. Without a service that stays, a drain could end
        // before a test has looked at it.
        Fixture() {
            sandbox.configure(Service::metrics);
            sandbox.hold(Service::metrics);
            agent.tick();
            folderOfFixtures = joinPath(sandbox.home(), QStringLiteral("fixtures"));
            writeFile(joinPath(folderOfFixtures, QStringLiteral("codex")), "#!/bin/sh\n");
            QFile::setPermissions(joinPath(folderOfFixtures, QStringLiteral("codex")),
                                  QFile::ReadOwner | QFile::ExeOwner);
            writeFile(joinPath(folderOfFixtures, QStringLiteral("plain")), "");
            // A folder normally carries the execute bit, which means search permission there, so a
            // check of that bit alone would accept it as a program.
            QDir(folderOfFixtures).mkdir(QStringLiteral("folder"));
        }

        // "$FIXTURES" in a row stands for the folder of fixture files.
        QString resolve(QString text) const {
            // The rows are built before any fixture exists and cannot know its temporary path. The
            // text is taken by value because replace() changes it in place; text without the
            // placeholder comes back as it was.
            return text.replace(QLatin1String("$FIXTURES"), folderOfFixtures);
        }

        // settings() comes first because the controls belong to the window. setCurrentIndex()
        // signals no change when the index is already the current one, so providerChanged() is
        // called directly. The fields are filled after it, so that the row's values are the ones
        // that stay.
        void fill(const Controls& c) {
            agent.settings();
            agent.providerPopup->setCurrentIndex(c.provider);
            agent.providerChanged();
            agent.binaryField->setText(resolve(c.codex));
            agent.keyField->setText(c.key);
            agent.modelField->setText(c.model);
            agent.voicePopup->setCurrentIndex(c.voice);
        }

        // The click goes through the button's own connection, so these tests also cover the wiring
        // to the save. saveWithoutTheWindow() calls saveTools() directly instead.
        void clickSave() {
            auto* save = agent.window->findChild<QPushButton*>(QStringLiteral("saveButton"));
            QTest::mouseClick(save, Qt::LeftButton);
        }
    };

private Q_SLOTS:
    // Qt Test finds this table by its name and runs saving() once for each row. Values must be
    // streamed into a row in the order in which the columns are added here.
    void saving_data() {
        QTest::addColumn<QByteArray>("before"); // empty: no file
        QTest::addColumn<Controls>("controls");
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QJsonObject>("set");     // on success: the file's changes ...
        QTest::addColumn<QStringList>("removed"); // ... and the keys gone from it
        QTest::addColumn<QStringList>("stored");  // the key store afterwards
        QTest::addColumn<int>("storeCalls");

        // The arguments are ordered for short rows, not as in Controls, where the Codex path comes
        // before the key. The two helpers also differ: only this one takes a voice.
        const auto deepseek = [](QString key, QString model, int voice = 0, QString codex = {}) {
            return Controls{0, codex, key, model, voice};
        };
        const auto openai = [](QString key, QString model, QString codex = {}) {
            return Controls{1, codex, key, model, 0};
        };
        // The defaults describe a failure that touches nothing: no changes, no stored keys, no
        // store calls. The refusal is the last argument but the third column. Rows without a file,
        // or with one that is not JSON, cannot go through here, because the file is given as an
        // object.
        const auto row = [](const char* name, const QJsonObject& before, Controls controls,
                            const QString& message, const QJsonObject& set = {},
                            const QStringList& removed = {}, const QStringList& stored = {},
                            int storeCalls = 0, Refusal refusal = none) {
            QTest::newRow(name) << bytesOf(before) << controls << refusal << message << set
                                << removed << stored << storeCalls;
        };
        // An empty Codex path is written as an empty string; the entry is not left out.
        const QJsonObject openaiChoice{{"chat_provider", "openai"}, {"codex_binary", ""}};
        const auto withModel = [&](const QString& model) {
            QJsonObject set = openaiChoice;
            set.insert("chat_model", model);
            return set;
        };
        // storedKey is for rows in which a key is typed. When the flag is already in the earlier
        // file it is carried over from there and needs no mention in the changes.
        const auto deepseekChoice = [](const QString& model, const char* voice, const char* tts,
                                       bool storedKey = false) {
            QJsonObject set{{"chat_provider", "deepseek"},
                            {"codex_binary", ""},
                            {"deepseek_model", model},
                            {"deepseek_voice", voice},
                            {"tts_provider", tts}};
            if (storedKey)
                set.insert("deepseek_keychain", true);
            return set;
        };
        const QJsonObject dsInKeychain{{"deepseek_keychain", true}};

        // Failures, in the order of the checks: nothing is written and no drain requested.
        QTest::newRow("never paired: no file")
            << QByteArray() << openai("sk-new", "gpt-4o") << none << notPaired << QJsonObject()
            << QStringList() << QStringList() << 0;
        QTest::newRow("never paired: not JSON")
            << QByteArray("{\"worker_token\": ") << openai("", "gpt-4o") << none << notPaired
            << QJsonObject() << QStringList() << QStringList() << 0;
        row("never paired: empty object", {}, openai("", "gpt-4o"), notPaired);
        // With a file that lacks only the token, the legacy key and the typed key would each cost
        // a store call. Zero calls show that pairing is checked before either is touched.
        row("never paired, everything else valid",
            {{"chat_provider", "deepseek"},
             {"deepseek_keychain", true},
             {"openai_api_key", "sk-legacy"}},
            deepseek("sk-new", "deepseek-chat"), notPaired);
        // A key is typed here too, yet no store call is expected: the path is checked before any
        // key is stored.
        row("Codex path of a missing file", paired(),
            openai("sk-new", "gpt-4o", "/nonexistent/codex"), badCodex);
        row("Codex path without execute permission", paired(),
            openai("", "gpt-4o", "$FIXTURES/plain"), badCodex);
        row("Codex path of a folder", paired(), openai("", "gpt-4o", "$FIXTURES/folder"), badCodex);
        row("model empty", paired(), openai("sk-new", ""), badModel);
        // U+200B is not white space to QString::trimmed(), so trimming alone would leave one
        // character and let this model through. The key is already in the key chain, which leaves
        // the model as the only reason to refuse.
        row("model of white space only", paired(dsInKeychain),
            deepseek("", QString(" \t") + QChar(0x200B) + QChar(0x3000) + "\n"), badModel);
        row("model of 129 characters", paired(), openai("", QString(129, QChar('m'))), badModel);
        // The limit counts characters as a reader sees them. Each "e" with its combining accent is
        // one, so this is 128 + 1 = 129, although it has 257 code points.
        row("model of 128 combined characters and one more", paired(dsInKeychain),
            deepseek("", repeated("e\u0301", 128) + "x"), badModel);
        // The refused call is counted as well. One call, not two, shows that the save stops at the
        // legacy key and does not go on to the typed one.
        row("legacy OpenAI key refused", paired({{"openai_api_key", "sk-legacy"}}),
            openai("sk-new", "gpt-4o"), saveFailed, {}, {}, {}, 1, keyStore);
        row("new key refused", paired(), deepseek("sk-new", "deepseek-chat"), saveFailed, {}, {},
            {}, 1, keyStore);
        row("DeepSeek without any key", paired(), deepseek("", "deepseek-chat"), noDeepSeekKey);
        // Only a JSON true counts as the flag, so the text "true" does not, and an empty plain key
        // is no key either.
        row("DeepSeek flag as text, empty plain key",
            paired({{"deepseek_keychain", "true"}, {"deepseek_api_key", ""}}),
            deepseek("", "deepseek-chat"), noDeepSeekKey);
        // The typed key is trimmed before it is judged. Nothing is left of " \n", so the store is
        // not called and the save goes on as if no key had been typed.
        row("DeepSeek flag false", paired({{"deepseek_keychain", false}}),
            deepseek(" \n", "deepseek-chat"), noDeepSeekKey);
        // The legacy key went to the key store before the refusal; the file does not say so.
        row("DeepSeek refused after the legacy key moved",
            paired({{"openai_api_key", " sk-legacy "}}), deepseek("", "deepseek-chat"),
            noDeepSeekKey, {}, {}, {"openai= sk-legacy "}, 1);
        // Keys are stored before the file is written, so the new key stays in the store even
        // though the save as a whole fails.
        row("configuration folder read-only", paired(), openai("sk-new", "gpt-4o"), saveFailed, {},
            {}, {"openai=sk-new"}, 1, folder);

        // Successes: the file as before with these changes, and a drain requested.
        row("OpenAI without any key", paired(), openai("", "  gpt-4o \n"), saved,
            withModel("gpt-4o"));
        // The entry is null here: pairing depends on the token being present, not on its value.
        row("worker_token of any value", {{"worker_token", QJsonValue()}}, openai("", "gpt-4o"),
            saved, withModel("gpt-4o"));
        // A typed key takes the place of the other sources: the plain key and the key file leave
        // the configuration, and the flag points to the store, which gets the trimmed key.
        row("DeepSeek key typed, Stella",
            paired({{"deepseek_api_key", "sk-plain"}, {"deepseek_key_file", "/keys/ds"}}),
            deepseek("  sk-ds\t\n", "deepseek-chat", 0), saved,
            deepseekChoice("deepseek-chat", "stella", "deepseek", true),
            {"deepseek_api_key", "deepseek_key_file"}, {"deepseek=sk-ds"}, 1);
        row("DeepSeek from the key chain, Tide", paired(dsInKeychain),
            deepseek("", "deepseek-chat", 1), saved,
            deepseekChoice("deepseek-chat", "tide", "deepseek"));
        // The built-in voice is recorded by tts_provider alone; deepseek_voice falls back to
        // "stella".
        row("DeepSeek, built-in Mac voice", paired(dsInKeychain), deepseek("", "deepseek-chat", 2),
            saved, deepseekChoice("deepseek-chat", "stella", "local"));
        // Nothing is typed, so the plain key is enough to pass and stays in the file. Only the
        // OpenAI key is moved to the store without being typed again.
        row("DeepSeek met by a plain key", paired({{"deepseek_api_key", "sk-plain"}}),
            deepseek("", "deepseek-chat"), saved,
            deepseekChoice("deepseek-chat", "stella", "deepseek"));
        row("DeepSeek met by a key file of any value",
            paired({{"deepseek_key_file", QJsonValue()}}), deepseek("", "deepseek-chat"), saved,
            deepseekChoice("deepseek-chat", "stella", "deepseek"));
        // The flag says that the store already has a key, so the plain one is dropped from the
        // file without a store call and cannot overwrite it.
        row("legacy key already in the key chain",
            paired({{"openai_api_key", "sk-legacy"}, {"openai_keychain", true}}),
            openai("", "gpt-4o"), saved, withModel("gpt-4o"), {"openai_api_key"});
        // As text the flag does not count, so the legacy key is moved, untrimmed, and the flag
        // becomes a real true. This happens although DeepSeek is the chosen provider. The first
        // call moves the legacy key and the second stores the typed one; the expected list is in
        // sorted order, as saving() sorts what it finds.
        row(
            "legacy key with the flag as text",
            paired({{"openai_api_key", " sk-legacy "}, {"openai_keychain", "true"}}),
            deepseek("sk-ds", "deepseek-chat"), saved,
            [&] {
                QJsonObject set = deepseekChoice("deepseek-chat", "stella", "deepseek", true);
                set.insert("openai_keychain", true);
                return set;
            }(),
            {"openai_api_key"}, {"deepseek=sk-ds", "openai= sk-legacy "}, 2);
        row("empty legacy key left alone", paired({{"openai_api_key", ""}}), openai("", "gpt-4o"),
            saved, withModel("gpt-4o"));
        row("legacy key that is no text left alone", paired({{"openai_api_key", 5}}),
            openai("", "gpt-4o"), saved, withModel("gpt-4o"));
        // Both calls write the same item, the legacy key first, so the typed key is the one that
        // remains. In the other order the old key would win.
        row(
            "legacy key, then a new OpenAI key",
            paired({{"openai_api_key", "sk-legacy"}, {"openai_key_file", "/keys/openai"}}),
            openai("sk-new", "gpt-4o"), saved,
            [&] {
                QJsonObject set = withModel("gpt-4o");
                set.insert("openai_keychain", true);
                return set;
            }(),
            {"openai_api_key", "openai_key_file"}, {"openai=sk-new"}, 2);
        // Saving for one provider leaves the other's entries alone, so switching back finds the
        // earlier model, voice and key. The next row shows the same in the other direction.
        row("switch to OpenAI keeps DeepSeek's choices",
            paired({{"chat_provider", "deepseek"},
                    {"deepseek_model", "deepseek-chat"},
                    {"deepseek_voice", "tide"},
                    {"tts_provider", "local"},
                    {"deepseek_keychain", true}}),
            openai("", "gpt-4o"), saved, withModel("gpt-4o"));
        row("switch to DeepSeek keeps OpenAI's model and key file",
            paired({{"chat_provider", "openai"},
                    {"chat_model", "gpt-4o"},
                    {"openai_keychain", true},
                    {"openai_key_file", "/keys/openai"}}),
            deepseek("sk-ds", "deepseek-chat"), saved,
            deepseekChoice("deepseek-chat", "stella", "deepseek", true), {}, {"deepseek=sk-ds"}, 1);
        // The expected path holds the placeholder too; saving() resolves it before comparing.
        row("Codex path trimmed", paired(), openai("", "gpt-4o", " $FIXTURES/codex \n"), saved,
            [&] {
                QJsonObject set = withModel("gpt-4o");
                set.insert("codex_binary", "$FIXTURES/codex");
                return set;
            }());
        row("Codex path of spaces only", paired(), openai("", "gpt-4o", "   "), saved,
            withModel("gpt-4o"));
        row("model of 128 characters", paired(), openai("", QString(128, QChar('m'))), saved,
            withModel(QString(128, QChar('m'))));
        row("model of 128 characters in 256 code points", paired(dsInKeychain),
            deepseek("", repeated("e\u0301", 128)), saved,
            deepseekChoice(repeated("e\u0301", 128), "stella", "deepseek"));
        // The emoji is three people held together by two joiners: five code points and eight
        // UTF-16 units, but one visible character. 127 + 1 is exactly the limit, while a count of
        // units would give 135 and refuse it.
        row("model ending in a family emoji at 128", paired(),
            openai("", QString(127, QChar('a')) + "👨‍👩‍👧"), saved,
            withModel(QString(127, QChar('a')) + "👨‍👩‍👧"));
    }
    void saving() {
        QFETCH(QByteArray, before);
        QFETCH(Controls, controls);
        QFETCH(Refusal, refusal);
        QFETCH(QString, message);
        QFETCH(QJsonObject, set);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, stored);
        QFETCH(int, storeCalls);

        Fixture f;
        const bool hadFile = !before.isEmpty();
        if (hadFile)
            writeFile(f.file, before);
        f.fill(controls);
        // The refusals are set up last, because the fixture and the file above need a store and a
        // folder that still work.
        if (refusal == keyStore)
            f.sandbox.secrets.failUpdateWith = SecretStore::Status::failed;
        // Declared after the fixture, the mount is destroyed before it, also on the early return
        // below, so the sandbox is not taken down with the mount still in place.
        std::optional<ScopedMount> mount;
        if (refusal == folder) {
            if (const QString reason = mountReadOnly(configRoot()); !reason.isEmpty())
                QSKIP(qPrintable(reason));
            mount.emplace(configRoot());
        }

        f.clickSave();

        QCOMPARE(f.agent.note->text(), message);
        QStringList keys = storedKeys(f.sandbox.secrets);
        keys.sort();
        QCOMPARE(keys, stored);
        QCOMPARE(f.sandbox.secrets.updateCalls, storeCalls);
        // The message alone decides which half runs, so the changes and removed keys given in a
        // failing row would go unnoticed.
        const bool success = message == saved;
        if (!success) {
            // The file as it was, the typed key still there, no drain.
            QCOMPARE(QFileInfo::exists(f.file), hadFile);
            QCOMPARE(readFile(f.file), before);
            QCOMPARE(f.agent.keyField->text(), controls.key);
            QVERIFY(!f.agent.draining);
            QVERIFY(!f.agent.settingsWhenDrained);
            QVERIFY(!QFileInfo::exists(drainFilePath()));
            QVERIFY(f.agent.statusLine->text() != drainText);
            return;
        }
        // Starting from the earlier file makes any entry that the save loses or alters without
        // being told to show up as a difference.
        QJsonObject expected = QJsonDocument::fromJson(before).object();
        for (const QString& key : removed)
            expected.remove(key);
        // Only text can hold the placeholder. Other values go in unchanged, because toString()
        // would turn a true into an empty string.
        for (auto it = set.begin(); it != set.end(); ++it)
            expected.insert(it.key(), it.value().isString()
                                          ? QJsonValue(f.resolve(it.value().toString()))
                                          : it.value());
        QCOMPARE(readJSON(f.file), expected);
        // The comparison above covers the content whatever its layout; this one fixes the exact
        // bytes as well.
        QCOMPARE(readFile(f.file), serialiseJSON(expected));
        QCOMPARE(permissionBits(f.file), 0600);
        QCOMPARE(f.agent.keyField->text(), QString());
        QVERIFY(f.agent.draining);
        QVERIFY(f.agent.settingsWhenDrained);
        QVERIFY(QFileInfo::exists(drainFilePath()));
        QCOMPARE(f.agent.statusLine->text(), drainText);
    }

    // Once the running service has left, the supervisor ends the drain, says so in the note
    // line and starts the worker with the saved file.
    void drainEndsAndTheWorkerStartsAgain() {
        Fixture f;
        writeFile(f.file, bytesOf(paired()));
        f.fill(Controls{0, {}, "sk-ds", "deepseek-chat", 1});
        f.clickSave();
        QCOMPARE(f.agent.note->text(), saved);
        QVERIFY(f.sandbox.launches(Service::worker).isEmpty());

        // A second save while the drain is still open asks again.
        QFile::remove(drainFilePath());
        // The first save emptied the key field, so this one passes the key check through the flag
        // now in the file. The drain file was removed just before, so finding it again proves that
        // this save wrote it.
        f.clickSave();
        QCOMPARE(f.agent.note->text(), saved);
        QVERIFY(QFileInfo::exists(drainFilePath()));

        f.sandbox.release(Service::metrics);
        // The service leaves in its own time after the release. A tick before that would still
        // find it running and leave the drain open.
        QTRY_VERIFY(f.sandbox.exited(Service::metrics));
        f.agent.tick();
        QVERIFY(!f.agent.draining);
        QVERIFY(!f.agent.settingsWhenDrained);
        QVERIFY(!QFileInfo::exists(drainFilePath()));
        QCOMPARE(f.agent.note->text(), reconnecting);
        QVERIFY(f.agent.processes.count(Service::worker));
        // The launch is recorded by the started process itself, so it may appear only some time
        // after the tick.
        QTRY_COMPARE(f.sandbox.launches(Service::worker).size(), 1);
        const QList<QJsonObject> launches = f.sandbox.launches(Service::worker);
        const QJsonObject environment = launches[0].value("env").toObject();
        // The file holds only the flag, so the key must have come from the store on its way into
        // the worker's environment.
        QVERIFY(environment.value("TALLOWBAY_DEEPSEEK_KEY").toString() == "sk-ds");
        QCOMPARE(readJSON(f.file).value("deepseek_voice").toString(), QStringLiteral("tide"));
    }

    // Without the window every control counts as absent: OpenAI, no key, no model.
    void saveWithoutTheWindow() {
        Fixture f;
        writeFile(f.file, bytesOf(paired()));
        // The file is paired and an absent Codex path is allowed, so the missing model is what
        // stops this save.
        QVERIFY(!f.agent.saveTools());
        QCOMPARE(readFile(f.file), bytesOf(paired()));
        QVERIFY(!f.agent.draining);
    }
};

// The window needs a QApplication, which this macro creates. The moc file is included because the
// test class is defined in this source file and not in a header.
QTEST_MAIN(SaveToolsTest)
#include "test_save_tools.moc"
