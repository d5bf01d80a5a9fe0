#include "update/replace_app.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/paths.h"
#include "platform/file_exchange.h"
#include "platform/file_system.h"

#include <QFileInfo>

#include <cerrno>
#include <exception>

namespace tallowbay {
QString previousBundlePath(const QString& target) {
    return joinPath(QFileInfo(target).path(), QStringLiteral(".Tallowbay-previous.app"));
}

QString incomingBundlePath(const QString& target) {
    return joinPath(QFileInfo(target).path(), QStringLiteral(".Tallowbay-incoming.app"));
}

void replaceApp(const QString& staged, const QString& target, const std::function<void()>& activate,
                const std::function<void()>& beforeSwap) {
    // The exchange needs both sides: without an installed bundle there is nothing to replace.
    if (!QFileInfo(target).isDir() || QFileInfo(target).isSymLink())
        throwSystemError(QStringLiteral("cannot replace"), target, ENOENT);
    const QString previous = previousBundlePath(target);
    const QString incoming = incomingBundlePath(target);
    removeQuietly(previous);
    removeQuietly(incoming);

    // Onto target's file system under a name of its own: a copy cut short here leaves only
    // an unfinished incoming bundle, never a damaged target.
    moveItem(staged, incoming);
    try {
        if (beforeSwap)
            beforeSwap();
        moveItem(incoming, previous); // a rename: both lie in target's directory
    } catch (...) {
        removeQuietly(incoming);
        throw;
    }
    try {
        exchangeItems(previous, target);
    } catch (...) {
        removeQuietly(previous); // the new bundle; target was never touched
        throw;
    }

    std::exception_ptr failure;
    QString failureText;
    try {
        activate();
        return;
    } catch (...) {
        failure = std::current_exception();
        failureText = currentErrorText();
    }
    try {
        exchangeItems(previous, target);
    } catch (...) {
        // The old bundle is gone: the rejected one must not stay installed unwatched. The
        // activation's failure is replaced by this one, so it is said here.
        qCWarning(updateLog) << "the new bundle failed:" << failureText
                             << "- and the previous one cannot be put back:" << currentErrorText();
        removeQuietly(target);
        throw; // its own error replaces the original one
    }
    removeQuietly(previous); // the rejected bundle
    std::rethrow_exception(failure);
}

} // namespace tallowbay
