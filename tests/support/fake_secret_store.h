#pragma once

#include "platform/secret_store.h"

#include <QMap>
#include <QPair>

namespace tallowbay::test {

// An in-memory secret store with switches for the error paths the real one cannot produce
// on demand.
class FakeSecretStore final : public SecretStore {
public:
    Status update(const QString& service, const QString& account,
                  const QByteArray& secret) override;
    Status add(const QString& service, const QString& account, const QByteArray& secret) override;
    std::optional<QByteArray> copyMatching(const QString& service,
                                           const QString& account) override;
    QString userName() const override { return user; }

    QMap<QPair<QString, QString>, QByteArray> items; // (service, account) → secret
    QString user = QStringLiteral("tester");
    std::optional<Status> failUpdateWith; // forced result of update()
    std::optional<Status> failAddWith;    // forced result of add()
    bool lookupFails = false;
    int updateCalls = 0;
    int addCalls = 0;
    int lookupCalls = 0;
};

} // namespace tallowbay::test
