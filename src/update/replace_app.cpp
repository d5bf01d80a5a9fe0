#include "update/replace_app.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/paths.h"
#include "platform/file_exchange.h"
#include "platform/file_system.h"
#include "platform/platform_error.h"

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

namespace {

// A step that puts back what the swap moved: its failure is logged, and the swap's own error
// is what the caller hears about.
void moveBack(const QString& from, const QString& to) noexcept {
    try {
        moveItem(from, to);
    } catch (...) {
        qCWarning(updateLog) << "cannot move" << from << "back to" << to << "-"
                             << currentErrorText();
    }
}

} // namespace

void swapIntoPlace(const QString& from, const QString& target) {
    const QString previous = previousBundlePath(target);
    const bool rollback = from == previous;
    if (!rollback)
        moveItem(from, previous); // a rename: both lie in target's directory
    try {
        exchangeItems(previous, target);
        return;
    } catch (const ExchangeUnsupported& refused) {
        qCInfo(updateLog) << "the file system cannot exchange, so two renames swap the bundles:"
                          << refused.what();
    } catch (...) {
        if (!rollback)
            moveBack(previous, from);
        throw;
    }
    if (!rollback)
        moveItem(previous, from);

    // The incoming bundle is complete on target's file system, so the two renames follow each
    // other at once; the hand-over receipt, written before, tells a later start which bundle
    // belongs at target should it find none there.
    const QString aside = rollback ? incomingBundlePath(target) : previous;
    moveItem(target, aside);
    try {
        moveItem(from, target);
    } catch (...) {
        moveBack(aside, target);
        throw;
    }
    if (rollback)
        moveBack(aside, previous); // failing that, the next start removes it as unfinished
}

void replaceApp(const QString& staged, const QString& target, const std::function<void()>& activate,
                const std::function<void()>& beforeSwap) {
    // The swap needs both sides: without an installed bundle there is nothing to replace.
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
        swapIntoPlace(incoming, target);
    } catch (...) {
        // The new bundle, wherever the failed swap left it; the old one is still installed.
        // Should target have gone missing, nothing is removed: the start repair decides.
        if (QFileInfo(target).isDir()) {
            removeQuietly(incoming);
            removeQuietly(previous);
        }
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
        swapIntoPlace(previous, target);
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
