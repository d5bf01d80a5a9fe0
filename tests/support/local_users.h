#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// Local users for tests that need more than one (root only): made with useradd when missing,
// and programs run as them through setpriv.
namespace tallowbay::test {

struct LocalUser {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Makes sure a local system user called name exists (no home folder, no login shell), creating
// it when missing; tests running side by side may try at the same moment. Empty on success,
// with user filled in, or why it cannot be had (to pass to QSKIP).
QString ensureLocalUser(const QString& name, LocalUser& user);

// The command line that runs program with arguments as user (its own user and group ids, no
// supplementary groups), the environment passed through unchanged.
QStringList commandAs(const LocalUser& user, const QString& program,
                      const QStringList& arguments = {});

} // namespace tallowbay::test
