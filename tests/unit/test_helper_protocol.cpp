/*
 * Checks the one-line JSON messages of the helper protocol in both directions. Valid requests,
 * progress, failures and results are written by the line functions and read back by the parsers,
 * while broken lines are spelled out by hand because the writers would not produce them. A result
 * is read in two steps: parseHelperMessage sorts the line by kind, then readHelperResult checks
 * its members against the type asked for. HelperLineReader, which cuts a byte stream into such
 * lines, is tested apart from the parsers. The tests share no state, so their order does not
 * matter.
 */
#include "shared/helper_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace tallowbay;

// Lets the enum travel in a QVariant, which is how Qt Test stores the cells of a data column.
Q_DECLARE_METATYPE(HelperRequest::Operation)

class HelperProtocolTest : public QObject {
    Q_OBJECT
private slots:
    void requestsSurviveTheirLine_data() {
        QTest::addColumn<HelperRequest::Operation>("operation");
        QTest::newRow("manifest") << HelperRequest::Operation::manifest;
        QTest::newRow("download") << HelperRequest::Operation::download;
        QTest::newRow("pair") << HelperRequest::Operation::pair;
        QTest::newRow("rebuild") << HelperRequest::Operation::rebuild;
    }
    // Fills in only what the operation uses and leaves the rest at its defaults, then compares
    // every field that any operation sets. A field that is lost, or that turns up in an operation
    // it does not belong to, shows up as a difference.
    void requestsSurviveTheirLine() {
        QFETCH(HelperRequest::Operation, operation);
        HelperRequest sent;
        sent.operation = operation;
        sent.origin = "https://console.example:8443";
        sent.extraCaFile = "/tmp/ca.pem";
        sent.requestTimeoutMs = 500;
        sent.resourceTimeoutMs = 9000;
        // A pair request is sent without address and limit, so the parser must not demand them of
        // it.
        if (operation != HelperRequest::Operation::pair) {
            sent.limit = 179999999;
            sent.url = "https://console.example:8443/Tallowbay-2.4.5.zip";
        }
        if (operation == HelperRequest::Operation::download) {
            sent.saveTo = "/home/u/Updates/.download-abc";
            sent.sha256 = QString(64, 'a');
            // The offset has to stay within the limit set above, 107374182 of 179999999, as the
            // parser refuses one that lies past it.
            sent.offset = 107374182;
            // The quotation marks are part of the entity tag, so they must survive JSON escaping
            // and come back with it.
            sent.ifRange = QStringLiteral("\"5e1-2b\"");
        }
        if (operation == HelperRequest::Operation::rebuild) {
            // A rebuild names local files, base and delta, in place of an address. The url set
            // above is cleared again, but the limit stays, since it applies here too.
            sent.url.clear();
            sent.saveTo = "/home/u/Updates/.partial-2.4.6-abc.zip";
            sent.sha256 = QString(64, 'c');
            sent.base = "/home/u/Updates/.running-2.4.5-def.zip";
            sent.delta = "/home/u/Updates/.partial-2.4.6-from-2.4.5-012.zip";
        }
        // The spaces at both ends would reveal trimming; the line break, quotes and Chinese
        // characters need correct escaping and UTF-8.
        if (operation == HelperRequest::Operation::pair)
            sent.password = QString::fromUtf8(" pass\n\"word\" 密码 ");

        const QByteArray line = helperRequestLine(sent);
        // The newline ends the message for a reader that splits the stream, so the writer has to
        // supply it.
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1); // a password's line break stays inside the line
        const std::optional<HelperRequest> got = parseHelperRequest(line);
        QVERIFY(got);
        QCOMPARE(got->operation, sent.operation);
        QCOMPARE(got->origin, sent.origin);
        QCOMPARE(got->extraCaFile, sent.extraCaFile);
        QCOMPARE(got->url, sent.url);
        QCOMPARE(got->saveTo, sent.saveTo);
        QCOMPARE(got->sha256, sent.sha256);
        QCOMPARE(got->limit, sent.limit);
        QCOMPARE(got->offset, sent.offset);
        QCOMPARE(got->ifRange, sent.ifRange);
        QCOMPARE(got->requestTimeoutMs, sent.requestTimeoutMs);
        QCOMPARE(got->resourceTimeoutMs, sent.resourceTimeoutMs);
        QCOMPARE(got->password, sent.password);
        QCOMPARE(got->base, sent.base);
        QCOMPARE(got->delta, sent.delta);
    }

    void malformedRequestsAreRefused_data() {
        QTest::addColumn<QByteArray>("line");
        // The members shared by the operations, without braces, so that a row can put its own
        // members in front and close the object.
        const QByteArray common =
            R"("origin":"https://h","extra_ca":"","request_timeout_ms":1,"resource_timeout_ms":2)";
        // A bare operation name is no request; the parser expects a JSON object.
        QTest::newRow("not JSON") << QByteArray("manifest\n");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("unknown operation") << "{\"operation\":\"upload\"," + common + "}";
        QTest::newRow("manifest without limit")
            << "{\"operation\":\"manifest\",\"url\":\"u\"," + common + "}";
        QTest::newRow("manifest without address")
            << "{\"operation\":\"manifest\",\"limit\":1," + common + "}";
        // JSON has one number type, so 1.5 is well-formed and has to be refused by the parser's
        // own check for whole numbers.
        QTest::newRow("fractional limit")
            << "{\"operation\":\"manifest\",\"url\":\"u\",\"limit\":1.5," + common + "}";
        QTest::newRow("negative limit")
            << "{\"operation\":\"manifest\",\"url\":\"u\",\"limit\":-1," + common + "}";
        QTest::newRow("download without file")
            << "{\"operation\":\"download\",\"limit\":1,\"url\":\"u\",\"sha256\":\"s\"," + common +
                   "}";
        // The object is left open: each row below appends its members and the closing brace. The
        // limit of 10 makes the offset 11 in a later row exactly one too many.
        const QByteArray download =
            R"({"operation":"download","limit":10,"url":"u","sha256":"s","save_to":"f",)" + common;
        QTest::newRow("download without offset") << download + R"(,"if_range":""})";
        // The validator has to be named even at offset 0, where no earlier bytes are being
        // continued.
        QTest::newRow("download without validator") << download + R"(,"offset":0})";
        QTest::newRow("offset past the size") << download + R"(,"offset":11,"if_range":""})";
        QTest::newRow("negative offset") << download + R"(,"offset":-1,"if_range":""})";
        // Left open like the download prefix. Each row adds one of the two source files, so the
        // other is what is missing.
        const QByteArray rebuild =
            R"({"operation":"rebuild","limit":10,"sha256":"s","save_to":"f",)" + common;
        QTest::newRow("rebuild without base") << rebuild + R"(,"delta":"d"})";
        QTest::newRow("rebuild without delta") << rebuild + R"(,"base":"b"})";
        QTest::newRow("pair without password") << "{\"operation\":\"pair\"," + common + "}";
        QTest::newRow("password not text")
            << "{\"operation\":\"pair\",\"password\":1," + common + "}";
        // Written out in full because the common members already contain both time-outs.
        QTest::newRow("no time-out")
            << QByteArray(R"({"operation":"pair","password":"p","origin":"o","extra_ca":""})");
        // Only the request time-out is zero; the resource time-out is 2, so the refusal is due to
        // the first.
        QTest::newRow("zero time-out")
            << QByteArray(R"({"operation":"pair","password":"p","origin":"o","extra_ca":"",)"
                          R"("request_timeout_ms":0,"resource_timeout_ms":2})");
    }
    void malformedRequestsAreRefused() {
        QFETCH(QByteArray, line);
        QVERIFY(!parseHelperRequest(line));
    }

    void messagesSurviveTheirLine() {
        const auto progress = parseHelperMessage(helperProgressLine(42));
        QVERIFY(std::holds_alternative<HelperProgress>(progress));
        QCOMPARE(std::get<HelperProgress>(progress).percent, 42);

        // Goes through the verdicts one by one, so two that shared a spelling on the line would be
        // noticed.
        for (const auto verdict : {UpdateError::invalidManifest, UpdateError::invalidDownload,
                                   UpdateError::invalidApp, UpdateError::unavailable}) {
            const auto failure = parseHelperMessage(helperFailureLine({verdict, "HTTP 404"}));
            QVERIFY(std::holds_alternative<HelperFailure>(failure));
            QCOMPARE(std::get<HelperFailure>(failure).verdict, verdict);
            QCOMPARE(std::get<HelperFailure>(failure).detail, QStringLiteral("HTTP 404"));
        }
        // A failure may carry no verdict. It has to come back as nullopt, not as one of the four
        // above, with its detail intact and, as none was given, an empty validator.
        const auto failed = parseHelperMessage(helperFailureLine({std::nullopt, "TLS refused"}));
        QVERIFY(std::holds_alternative<HelperFailure>(failed));
        QVERIFY(!std::get<HelperFailure>(failed).verdict);
        QCOMPARE(std::get<HelperFailure>(failed).detail, QStringLiteral("TLS refused"));
        QVERIFY(std::get<HelperFailure>(failed).validator.isEmpty());

        // A cut download names what the server identified the archive by.
        const auto cut = parseHelperMessage(
            helperFailureLine({std::nullopt, "connection closed", "\"5e1-2b\""}));
        QVERIFY(std::holds_alternative<HelperFailure>(cut));
        QCOMPARE(std::get<HelperFailure>(cut).validator, QStringLiteral("\"5e1-2b\""));

        // One past the bound is left out, so the line stays short, and is not taken from a
        // line either.
        const QString overlong(40'000, QChar(0xe9));
        // The text is 40,000 characters of two UTF-8 bytes each. A line under 100 bytes shows that
        // it was dropped whole; a validator cut to the bound would no longer match what the server
        // sent.
        const QByteArray line = helperFailureLine({std::nullopt, "connection closed", overlong});
        QVERIFY(line.size() < 100);
        QVERIFY(std::get<HelperFailure>(parseHelperMessage(line)).validator.isEmpty());
        // Built by hand, since helperFailureLine would leave the validator out. The line must
        // still read as a failure: only the validator is lost, not the message.
        const QByteArray planted = "{\"failure\":\"failed\",\"detail\":\"\",\"validator\":\"" +
                                   QByteArray(maximumValidatorBytes + 1, 'x') + "\"}";
        QVERIFY(std::get<HelperFailure>(parseHelperMessage(planted)).validator.isEmpty());
    }

    // Each result reads back as it was written, and as no other operation's result: the
    // agent takes the answer of the operation it asked for only.
    void resultsSurviveTheirLine() {
        // Takes a line through the first reading step. It stops with qFatal because QVERIFY leaves
        // by a bare return, which does not fit a lambda that returns a value.
        const auto read = [](const QByteArray& line) {
            const HelperMessage message = parseHelperMessage(line);
            if (!std::holds_alternative<HelperResult>(message))
                qFatal("a result line was not read as a result: %s", line.constData());
            return std::get<HelperResult>(message);
        };
        // Every byte value, so that the Base64 body is seen to carry binary bytes unchanged.
        QByteArray body;
        // The counter is an int because a char could not reach 256 and the loop would not end.
        for (int i = 0; i < 256; ++i)
            body.append(char(i));
        const HelperResult manifest = read(helperResultLine(ManifestResult{body}));
        QCOMPARE(readHelperResult<ManifestResult>(manifest)->body, body);
        QVERIFY(!readHelperResult<PairResult>(manifest));
        QVERIFY(!readHelperResult<FileResult>(manifest));

        // Both tokens are 32 characters long, but the second takes 36 bytes in UTF-8: two
        // characters of three bytes and 30 of one. Its length in bytes therefore differs from its
        // length in characters.
        const PairingTokens tokens{QString(32, 'w'), QString::fromUtf8("令牌") + QString(30, 'k')};
        const HelperResult pair = read(helperResultLine(PairResult{tokens}));
        QCOMPARE(readHelperResult<PairResult>(pair)->tokens.writeToken, tokens.writeToken);
        QCOMPARE(readHelperResult<PairResult>(pair)->tokens.workerToken, tokens.workerToken);
        QVERIFY(!readHelperResult<ManifestResult>(pair));
        QVERIFY(!readHelperResult<FileResult>(pair));

        // A file result has no members, so being empty is what tells it from the other two kinds.
        const HelperResult file = read(helperResultLine(FileResult{}));
        QVERIFY(readHelperResult<FileResult>(file));
        QVERIFY(!readHelperResult<ManifestResult>(file));
        QVERIFY(!readHelperResult<PairResult>(file));
        // An empty body is a body all the same.
        QCOMPARE(readHelperResult<ManifestResult>(read(helperResultLine(ManifestResult{})))->body,
                 QByteArray());
    }

    // Results whose members are not exactly their operation's are refused, whatever their
    // line looks like otherwise.
    void malformedResultsAreRefused_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("kind");
        QTest::newRow("body not text") << QByteArray(R"({"result":{"body":5}})") << "manifest";
        QTest::newRow("body not Base64")
            << QByteArray(R"({"result":{"body":"a*b="}})") << "manifest";
        // Three characters do not fill a Base64 group of four; the missing "=" must be an error
        // and not be made up for.
        QTest::newRow("body without padding")
            << QByteArray(R"({"result":{"body":"YWI"}})") << "manifest";
        // "_" and "-" stand for "/" and "+" in the URL-safe alphabet. A decoder that accepted both
        // alphabets would let this row through.
        QTest::newRow("body in the URL alphabet")
            << QByteArray(R"({"result":{"body":"_-8="}})") << "manifest";
        QTest::newRow("body and more")
            << QByteArray(R"({"result":{"body":"YWI=","x":1}})") << "manifest";
        QTest::newRow("no body") << QByteArray(R"({"result":{}})") << "manifest";
        // Wraps members as a result line. Building it from objects lets the rows insert the
        // 32-character token without quoting by hand.
        const auto result = [](const QJsonObject& values) {
            return QJsonDocument(QJsonObject{{"result", values}}).toJson(QJsonDocument::Compact);
        };
        const QString token(32, 't');
        // The other token is valid in this row, so the short one alone must cause the refusal.
        QTest::newRow("short write token")
            << result({{"write_token", "short"}, {"worker_token", token}}) << "pair";
        QTest::newRow("worker token missing") << result({{"write_token", token}}) << "pair";
        QTest::newRow("token not text")
            << result({{"write_token", token}, {"worker_token", 7}}) << "pair";
        QTest::newRow("tokens and more")
            << result({{"write_token", token}, {"worker_token", token}, {"x", ""}}) << "pair";
        // The extra member looks harmless, but a file result has to be empty to be accepted.
        QTest::newRow("file result with members")
            << QByteArray(R"({"result":{"ok":true}})") << "file";
    }
    void malformedResultsAreRefused() {
        QFETCH(QByteArray, line);
        QFETCH(QString, kind);
        const HelperMessage message = parseHelperMessage(line);
        // The outer form of these lines is valid, so the first step must accept them. The members
        // are judged only in the second step, once the caller names the type it expects.
        QVERIFY(std::holds_alternative<HelperResult>(message));
        const HelperResult& result = std::get<HelperResult>(message);
        // Asks for the type the row was written for; asking for another would be refused anyway
        // and prove nothing.
        if (kind == "manifest")
            QVERIFY(!readHelperResult<ManifestResult>(result));
        else if (kind == "pair")
            QVERIFY(!readHelperResult<PairResult>(result));
        else
            QVERIFY(!readHelperResult<FileResult>(result));
    }

    // The ETag, or else the Last-Modified; one past 1 KiB of UTF-8 counts as absent, and a
    // header byte above 0x7F is two bytes of UTF-8.
    void downloadValidators_data() {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<QString>("validator");
        const QByteArray date = "Sat, 19 Dec 2026 14:33:40 GMT";
        // As Latin-1 this is 512 characters, and 1,024 bytes in UTF-8, just within the bound. One
        // more makes 513 characters and 1,026 bytes, so counting characters or raw header bytes
        // would wrongly accept it.
        const QByteArray high(512, '\xe9');
        QTest::newRow("ETag") << QByteArray("\"5e1\"") << date << QStringLiteral("\"5e1\"");
        QTest::newRow("no ETag") << QByteArray() << date << QString::fromLatin1(date);
        QTest::newRow("neither") << QByteArray() << QByteArray() << QString();
        QTest::newRow("1,024 bytes")
            << QByteArray(1024, 'x') << date << QString(1024, QLatin1Char('x'));
        QTest::newRow("1,025 bytes") << QByteArray(1025, 'x') << date << QString::fromLatin1(date);
        QTest::newRow("512 high bytes") << high << date << QString::fromLatin1(high);
        QTest::newRow("513 high bytes") << high + '\xe9' << date << QString::fromLatin1(date);
        // The fallback is held to the same bound as the ETag, so nothing is left to return.
        QTest::newRow("both too long")
            << QByteArray(70'000, 'x') << QByteArray(1025, 'x') << QString();
    }
    void downloadValidators() {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QString, validator);
        QCOMPARE(downloadValidator(etag, lastModified), validator);
    }

    void garbageIsRecognised_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("Segmentation fault");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("progress above 100") << QByteArray(R"({"progress":101})");
        QTest::newRow("progress as text") << QByteArray(R"({"progress":"5"})");
        // A line carries one kind of message. With two kinds in it, neither is picked.
        QTest::newRow("progress and more") << QByteArray(R"({"progress":5,"result":{}})");
        QTest::newRow("result not an object") << QByteArray(R"({"result":"ok"})");
        QTest::newRow("unknown failure") << QByteArray(R"({"failure":"oops","detail":""})");
        QTest::newRow("failure without detail") << QByteArray(R"({"failure":"unavailable"})");
        QTest::newRow("validator not text")
            << QByteArray(R"({"failure":"failed","detail":"","validator":1})");
        // Validator is the one optional member of a failure; an unknown one spoils the whole line.
        QTest::newRow("failure and more")
            << QByteArray(R"({"failure":"failed","detail":"","other":""})");
        QTest::newRow("unknown kind") << QByteArray(R"({"hello":1})");
    }
    void garbageIsRecognised() {
        QFETCH(QByteArray, line);
        // Unreadable input comes back as a value of its own kind, so a caller handles it like any
        // other message.
        QVERIFY(std::holds_alternative<HelperGarbage>(parseHelperMessage(line)));
    }

    void linesAreSplitAndBounded() {
        HelperLineReader reader;
        // The input ends inside the word "progress", as a read from a pipe may end anywhere.
        reader.add("{\"progress\":1}\n{\"pro");
        QCOMPARE(reader.takeLine(), std::optional<QByteArray>("{\"progress\":1}"));
        // The rest is held back until its newline comes; hasPartialLine is what tells this from
        // having no input left.
        QVERIFY(!reader.takeLine());
        QVERIFY(reader.hasPartialLine());
        reader.add("gress\":2}\n\n");
        QCOMPARE(reader.takeLine(), std::optional<QByteArray>("{\"progress\":2}"));
        // The second newline ends a line without content, which is returned as an empty array and
        // not as nullopt.
        QCOMPARE(reader.takeLine(), std::optional<QByteArray>(""));
        QVERIFY(!reader.hasPartialLine());

        // The longest line allowed, newline included, passes; one byte more does not, whether
        // it arrives whole or bit by bit.
        HelperLineReader longest;
        // One byte less than the bound plus the newline makes exactly the bound. The line is
        // handed out without its newline, hence the size compared below.
        longest.add(QByteArray(maximumHelperLineBytes - 1, 'x') + '\n');
        QCOMPARE(longest.takeLine()->size(), maximumHelperLineBytes - 1);
        HelperLineReader whole;
        // The newline is already there, so the reader must check the length even of a line that
        // arrives complete.
        whole.add(QByteArray(maximumHelperLineBytes, 'x') + '\n');
        QVERIFY(!whole.takeLine());
        QVERIFY(whole.overflowed());
        HelperLineReader endless;
        // Feeds at most 409,600 bytes without a newline, so a reader that did not notice the
        // overflow would fail the check below instead of looping for ever.
        for (int i = 0; i < 100 && !endless.overflowed(); ++i)
            endless.add(QByteArray(4096, 'x'));
        QVERIFY(endless.overflowed());
        QVERIFY(!endless.hasPartialLine()); // nothing past the bound is held
        // A late newline must not turn the tail of an oversized line into a message: the overflow
        // is final.
        endless.add("\n");
        QVERIFY(!endless.takeLine());
    }
};

// The tests need no window system, so this main creates only a QCoreApplication.
QTEST_GUILESS_MAIN(HelperProtocolTest)
#include "test_helper_protocol.moc"
