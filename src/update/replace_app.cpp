#include "update/replace_app.h"

#include "core/paths.h"
#include "update/bundle_files.h"

#include <QFileInfo>

#include <exception>

namespace tallowbay {

QString previousBundlePath(const QString& target) {
    return joinPath(QFileInfo(target).path(), QStringLiteral(".Tallowbay-previous.app"));
}

void replaceApp(const QString& staged, const QString& target,
                const std::function<void()>& activate) {
    const QString previous = previousBundlePath(target);
    try {
        removeItem(previous);
    } catch (...) {
        // Usually there is none; a leftover that cannot go makes the next move fail.
    }
    moveItem(target, previous);

    std::exception_ptr failure;
    try {
        moveItem(staged, target);
        activate();
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        removeItem(target);
    } catch (...) {
        // Nothing may be there when the staged bundle never arrived.
    }
    moveItem(previous, target); // its own error replaces the original one
    std::rethrow_exception(failure);
}

} // namespace tallowbay
