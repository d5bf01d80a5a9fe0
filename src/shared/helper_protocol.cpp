#include "shared/helper_protocol.h"

#include "shared/secret_wipe.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace tallowbay {
namespace {

constexpr std::array<std::pair<HelperRequest::Operation, QLatin1StringView>, 4> operationNames{{
    {HelperRequest::Operation::manifest, QLatin1StringView("manifest")},
    {HelperRequest::Operation::download, QLatin1StringView("download")},
    {HelperRequest::Operation::pair, QLatin1StringView("pair")},
    {HelperRequest::Operation::rebuild, QLatin1StringView("rebuild")},
}};

constexpr std::array<UpdateError::Case, 4> verdicts{
    UpdateError::invalidManifest, UpdateError::invalidDownload, UpdateError::invalidApp,
    UpdateError::unavailable};

QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray resultLine(const QJsonObject& values) {
    return line(QJsonObject{{QLatin1StringView("result"), values}});
}

// The object of one line; nothing when the line is no JSON object.
std::optional<QJsonObject> objectOf(QByteArray text) {
    if (text.endsWith('\n'))
        text.chop(1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// An integer member within [low, high]; nothing when it is missing, not a whole number or out
// of range.
std::optional<qint64> integerOf(const QJsonObject& object, QLatin1StringView key, qint64 low,
                                qint64 high) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number < static_cast<double>(low) || number > static_cast<double>(high) ||
        number != static_cast<double>(value.toInteger()))
        return std::nullopt;
    return value.toInteger();
}

// The line of object with a "password" member in front. The password's text is written
// into one buffer of the exact size (through the login body's encoder), so that no other
// buffer ever holds it and the caller can wipe that one.
QByteArray withPassword(const QString& password, const QJsonObject& object) {
    QByteArray member = loginBody(password); // {"password":"…"}
    const QByteArray rest = QJsonDocument(object).toJson(QJsonDocument::Compact); // {…}
    QByteArray joined(member.size() + rest.size(), Qt::Uninitialized);
    char* out = std::copy(member.cbegin(), member.cend() - 1, joined.data());
    *out++ = ',';
    out = std::copy(rest.cbegin() + 1, rest.cend(), out);
    *out = '\n';
    wipe(member);
    return joined;
}

} // namespace

bool isUsableValidator(const QString& validator) {
    // A UTF-16 unit is at least one byte of UTF-8: a longer text is refused without encoding.
    return !validator.isEmpty() && validator.size() <= maximumValidatorBytes &&
           validator.toUtf8().size() <= maximumValidatorBytes;
}

QString downloadValidator(const QByteArray& etag, const QByteArray& lastModified) {
    for (const QByteArray& header : {etag, lastModified})
        if (QString text = QString::fromLatin1(header); isUsableValidator(text))
            return text;
    return {};
}

QByteArray helperRequestLine(const HelperRequest& request) {
    QJsonObject object;
    for (const auto& [operation, name] : operationNames)
        if (operation == request.operation)
            object.insert(QLatin1StringView("operation"), QString(name));
    object.insert(QLatin1StringView("origin"), request.origin);
    object.insert(QLatin1StringView("extra_ca"), request.extraCaFile);
    object.insert(QLatin1StringView("request_timeout_ms"), request.requestTimeoutMs);
    object.insert(QLatin1StringView("resource_timeout_ms"), request.resourceTimeoutMs);
    switch (request.operation) {
    case HelperRequest::Operation::download:
        object.insert(QLatin1StringView("save_to"), request.saveTo);
        object.insert(QLatin1StringView("sha256"), request.sha256);
        object.insert(QLatin1StringView("offset"), request.offset);
        object.insert(QLatin1StringView("if_range"), request.ifRange);
        [[fallthrough]];
    case HelperRequest::Operation::manifest:
        object.insert(QLatin1StringView("url"), request.url);
        object.insert(QLatin1StringView("limit"), request.limit);
        break;
    case HelperRequest::Operation::pair:
        return withPassword(request.password, object);
    case HelperRequest::Operation::rebuild:
        object.insert(QLatin1StringView("save_to"), request.saveTo);
        object.insert(QLatin1StringView("sha256"), request.sha256);
        object.insert(QLatin1StringView("limit"), request.limit);
        object.insert(QLatin1StringView("base"), request.base);
        object.insert(QLatin1StringView("delta"), request.delta);
        break;
    }
    return line(object);
}

std::optional<HelperRequest> parseHelperRequest(const QByteArray& text) {
    const std::optional<QJsonObject> object = objectOf(text);
    if (!object)
        return std::nullopt;
    HelperRequest request;
    const QString operation = object->value(QLatin1StringView("operation")).toString();
    bool known = false;
    for (const auto& [value, name] : operationNames)
        if (operation == name) {
            request.operation = value;
            known = true;
        }
    const auto text_of = [&](QLatin1StringView key, QString& into) {
        const QJsonValue value = object->value(key);
        if (!value.isString())
            return false;
        into = value.toString();
        return true;
    };
    const auto requestTimeout = integerOf(*object, QLatin1StringView("request_timeout_ms"), 1,
                                          std::numeric_limits<int>::max());
    const auto resourceTimeout = integerOf(*object, QLatin1StringView("resource_timeout_ms"), 1,
                                           std::numeric_limits<int>::max());
    if (!known || !text_of(QLatin1StringView("origin"), request.origin) ||
        !text_of(QLatin1StringView("extra_ca"), request.extraCaFile) || !requestTimeout ||
        !resourceTimeout)
        return std::nullopt;
    request.requestTimeoutMs = static_cast<int>(*requestTimeout);
    request.resourceTimeoutMs = static_cast<int>(*resourceTimeout);
    switch (request.operation) {
    case HelperRequest::Operation::download:
        if (!text_of(QLatin1StringView("save_to"), request.saveTo) ||
            !text_of(QLatin1StringView("sha256"), request.sha256) ||
            !text_of(QLatin1StringView("if_range"), request.ifRange))
            return std::nullopt;
        [[fallthrough]];
    case HelperRequest::Operation::manifest: {
        if (!text_of(QLatin1StringView("url"), request.url))
            return std::nullopt;
        const auto limit = integerOf(*object, QLatin1StringView("limit"), 0,
                                     std::numeric_limits<qint64>::max() / 2);
        if (!limit)
            return std::nullopt;
        request.limit = *limit;
        if (request.operation == HelperRequest::Operation::download) {
            // Never more kept than the archive has.
            const auto offset = integerOf(*object, QLatin1StringView("offset"), 0, *limit);
            if (!offset)
                return std::nullopt;
            request.offset = *offset;
        }
        break;
    }
    case HelperRequest::Operation::pair:
        if (!text_of(QLatin1StringView("password"), request.password))
            return std::nullopt;
        break;
    case HelperRequest::Operation::rebuild: {
        const auto limit = integerOf(*object, QLatin1StringView("limit"), 0,
                                     std::numeric_limits<qint64>::max() / 2);
        if (!text_of(QLatin1StringView("save_to"), request.saveTo) ||
            !text_of(QLatin1StringView("sha256"), request.sha256) ||
            !text_of(QLatin1StringView("base"), request.base) ||
            !text_of(QLatin1StringView("delta"), request.delta) || !limit)
            return std::nullopt;
        request.limit = *limit;
        break;
    }
    }
    return request;
}

QByteArray helperProgressLine(int percent) {
    return line(QJsonObject{{QLatin1StringView("progress"), percent}});
}

QByteArray helperResultLine(const ManifestResult& result) {
    return resultLine({{QLatin1StringView("body"), QString::fromLatin1(result.body.toBase64())}});
}

QByteArray helperResultLine(const PairResult& result) {
    return resultLine({{QLatin1StringView("write_token"), result.tokens.writeToken},
                       {QLatin1StringView("worker_token"), result.tokens.workerToken}});
}

QByteArray helperResultLine(const FileResult&) {
    return resultLine({});
}

template <> std::optional<ManifestResult> readHelperResult(const HelperResult& result) {
    const QJsonValue body = result.values.value(QLatin1StringView("body"));
    if (result.values.size() != 1 || !body.isString())
        return std::nullopt;
    // Only the one text the helper writes for the bytes: no other alphabet, no missing
    // padding, nothing around it.
    const QByteArray text = body.toString().toLatin1();
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return ManifestResult{std::move(decoded.decoded)};
}

template <> std::optional<PairResult> readHelperResult(const HelperResult& result) {
    const QJsonValue writeToken = result.values.value(QLatin1StringView("write_token"));
    const QJsonValue workerToken = result.values.value(QLatin1StringView("worker_token"));
    if (result.values.size() != 2 || !isUsableToken(writeToken) || !isUsableToken(workerToken))
        return std::nullopt;
    return PairResult{{writeToken.toString(), workerToken.toString()}};
}

template <> std::optional<FileResult> readHelperResult(const HelperResult& result) {
    if (!result.values.isEmpty())
        return std::nullopt;
    return FileResult{};
}

QByteArray helperFailureLine(const HelperFailure& failure) {
    const QString kind = failure.verdict ? QString::fromLatin1(UpdateError(*failure.verdict).what())
                                         : QStringLiteral("failed");
    QJsonObject object{{QLatin1StringView("failure"), kind},
                       {QLatin1StringView("detail"), failure.detail}};
    if (isUsableValidator(failure.validator))
        object.insert(QLatin1StringView("validator"), failure.validator);
    return line(object);
}

HelperMessage parseHelperMessage(const QByteArray& text) {
    const std::optional<QJsonObject> object = objectOf(text);
    if (!object || object->size() == 0)
        return HelperGarbage{};
    if (object->contains(QLatin1StringView("progress"))) {
        const auto percent = integerOf(*object, QLatin1StringView("progress"), 0, 100);
        if (object->size() != 1 || !percent)
            return HelperGarbage{};
        return HelperProgress{static_cast<int>(*percent)};
    }
    if (object->contains(QLatin1StringView("result"))) {
        const QJsonValue values = object->value(QLatin1StringView("result"));
        if (object->size() != 1 || !values.isObject())
            return HelperGarbage{};
        return HelperResult{values.toObject()};
    }
    const QJsonValue kind = object->value(QLatin1StringView("failure"));
    const QJsonValue detail = object->value(QLatin1StringView("detail"));
    const QJsonValue validator = object->value(QLatin1StringView("validator"));
    const qsizetype members = validator.isUndefined() ? 2 : 3;
    if (object->size() != members || !kind.isString() || !detail.isString() ||
        !(validator.isUndefined() || validator.isString()))
        return HelperGarbage{};
    // A validator past the bound names nothing that may be kept.
    const QString named = validator.toString();
    HelperFailure failure{std::nullopt, detail.toString(),
                          isUsableValidator(named) ? named : QString()};
    if (kind.toString() == QLatin1StringView("failed"))
        return failure;
    for (const UpdateError::Case verdict : verdicts)
        if (kind.toString() == QLatin1StringView(UpdateError(verdict).what())) {
            failure.verdict = verdict;
            return failure;
        }
    return HelperGarbage{};
}

void HelperLineReader::add(const QByteArray& bytes) {
    if (overflowed_)
        return;
    pending_.append(bytes);
    // Only an unfinished last line can grow past the bound: complete lines are checked as
    // they are taken.
    const qsizetype lastBreak = pending_.lastIndexOf('\n');
    if (pending_.size() - (lastBreak + 1) > maximumHelperLineBytes) {
        overflowed_ = true;
        pending_.clear();
    }
}

std::optional<QByteArray> HelperLineReader::takeLine() {
    if (overflowed_)
        return std::nullopt;
    const qsizetype end = pending_.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    if (end + 1 > maximumHelperLineBytes) {
        overflowed_ = true;
        pending_.clear();
        return std::nullopt;
    }
    QByteArray taken = pending_.left(end);
    pending_.remove(0, end + 1);
    return taken;
}

} // namespace tallowbay
