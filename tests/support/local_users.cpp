/*
 * Finds or creates system users and builds command lines that run as them. ensureLocalUser fills
 * in the ids which commandAs then turns into setpriv options. The password database, not useradd's
 * exit code, decides whether a user exists.
 */
#include "support/local_users.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

namespace tallowbay::test {
namespace {

// getpwnam() returns storage that a later call may overwrite, so the ids are copied out at once.
// user stays untouched when the name is unknown.
bool lookUp(const QString& name, LocalUser& user) {
    const passwd* entry = ::getpwnam(QFile::encodeName(name).constData());
    if (!entry)
        return false;
    user = LocalUser{name, entry->pw_uid, entry->pw_gid};
    return true;
}

} // namespace

QString ensureLocalUser(const QString& name, LocalUser& user) {
    if (lookUp(name, user))
        return {};
    // Checked only after the lookup, so an existing user can be had without root.
    if (::geteuid() != 0)
        return QStringLiteral("needs root, to create the local user ") + name;
    QString failure;
    // useradd refuses while another one holds the password files' lock; a test beside this
    // one may also be creating the same user.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QProcess useradd;
        useradd.setProcessChannelMode(QProcess::MergedChannels);
        useradd.start(QStringLiteral("useradd"),
                      {QStringLiteral("--system"), QStringLiteral("--user-group"),
                       QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                       QStringLiteral("/usr/sbin/nologin"), name});
        if (!useradd.waitForStarted())
            return QStringLiteral("cannot run useradd");
        if (!useradd.waitForFinished(30'000))
            return QStringLiteral("useradd did not finish");
        // A user created by a parallel test counts as success too, even though this useradd
        // failed.
        if (lookUp(name, user))
            return {};
        failure = QString::fromLocal8Bit(useradd.readAll()).trimmed();
        // Twenty attempts with this pause allow about 2 seconds of waiting on top of useradd's own
        // run time.
        QThread::msleep(100);
    }
    return QStringLiteral("cannot create the local user ") + name + QStringLiteral(": ") + failure;
}

// setpriv wants an explicit choice about supplementary groups when the group id changes, hence
// --clear-groups. The "--" keeps the program's own options from being read as setpriv's.
QStringList commandAs(const LocalUser& user, const QString& program, const QStringList& arguments) {
    return QStringList{QStringLiteral("setpriv"),
                       QStringLiteral("--reuid=") + QString::number(user.uid),
                       QStringLiteral("--regid=") + QString::number(user.gid),
                       QStringLiteral("--clear-groups"),
                       QStringLiteral("--"),
                       program} +
           arguments;
}

} // namespace tallowbay::test
