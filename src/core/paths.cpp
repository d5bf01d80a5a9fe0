/*
 * Builds the shared file locations by joining fixed names onto a few roots. Support files hang
 * from supportDirectory(), session files from sessionDirectory() inside it, and configuration from
 * a separate root under home, while bundle paths start from the Resources directory the caller
 * passes. No function here creates a directory or checks that its result exists.
 */
#include "core/paths.h"

#include <QDir>
#include <QFile>

namespace tallowbay {

QString supportDirectory() {
    return joinPath(homeDirectory(), QStringLiteral("Library/Application Support/Tallowbay"));
}

QString sessionDirectory() {
    // The overloads that take no session resolve here, so changing this name moves the drain,
    // probation and status files together.
    return joinPath(supportDirectory(), QStringLiteral("Session"));
}
QString configRoot() {
    return joinPath(homeDirectory(), QStringLiteral(".config/tallowbay"));
}
QString stagingArea() {
    return joinPath(supportDirectory(), QStringLiteral("Updates"));
}
QString updaterCopyPath() {
    return joinPath(supportDirectory(), QStringLiteral("Tallowbay-Updater"));
}
QString handOverReceiptPath() {
    return joinPath(supportDirectory(), QStringLiteral("update-attempt.json"));
}
QString readyReceiptPath() {
    return joinPath(supportDirectory(), QStringLiteral("update-ready.json"));
}
QString blockedRecordPath() {
    return joinPath(supportDirectory(), QStringLiteral("update-blocked.json"));
}
QString rolloutDrawPath() {
    return joinPath(supportDirectory(), QStringLiteral("rollout.json"));
}
QString updateWatchLockPath() {
    return joinPath(supportDirectory(), QStringLiteral("update-watch.lock"));
}
QString drainFilePath(const QString& session) {
    return joinPath(session, QStringLiteral("drain"));
}
QString drainFilePath() {
    return drainFilePath(sessionDirectory());
}
QString probationFilePath(const QString& session) {
    return joinPath(session, QStringLiteral("probation"));
}
QString probationFilePath() {
    return probationFilePath(sessionDirectory());
}
QString logFilePath(Service service) {
    // Logs sit beside the session directory, not in it: the worker logs to worker.log here, while
    // its status goes to Session/worker.json.
    return joinPath(supportDirectory(), serviceName(service) + QStringLiteral(".log"));
}
QString statusFilePath(const QString& session, Service service) {
    return joinPath(session, serviceName(service) + QStringLiteral(".json"));
}
QString statusFilePath(Service service) {
    return statusFilePath(sessionDirectory(), service);
}

QString configFilePath(const QString& configurationRoot, Service service) {
    // The file name is a separate field of the service's row, not its name plus ".json": the
    // worker is configured by voice-worker.json.
    return joinPath(configurationRoot, configurationFileName(service));
}

QString pythonURL(const QString& resources) {
    return joinPath(resources, QStringLiteral("runtime/x86_64/python/bin/python3.12"));
}

QString serviceScriptPath(const QString& resources, Service service) {
    return joinPath(resources, scriptFileName(service));
}

QString archiveCheckScriptPath(const QString& resources) {
    return joinPath(resources, QStringLiteral("validate_archive.py"));
}

} // namespace tallowbay
