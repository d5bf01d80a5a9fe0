#pragma once

#include "platform/file_system.h"

#include <QString>

// Every shared file location, derived from the home directory or the application bundle.
// Each call reads HOME afresh, so a test can point HOME at a temporary directory.
namespace tallowbay {

inline constexpr const char* serviceNames[] = {"metrics", "worker"}; // always in this order

QString supportDirectory();    // home + "Library/Application Support/Tallowbay"
QString sessionDirectory();    // support + "Session"
QString configRoot();          // home + ".config/tallowbay"
QString stagingArea();         // support + "Updates"
QString updaterCopyPath();     // support + "Tallowbay-Updater"
QString handOverReceiptPath(); // support + "update-attempt.json"
QString readyReceiptPath();    // support + "update-ready.json"
QString blockedRecordPath();   // support + "update-blocked.json"
QString rolloutDrawPath();     // support + "rollout.json"
// support + "update-watch.lock": locked by the updater for as long as it runs, so that an
// agent on probation can tell whether anyone still watches it.
QString updateWatchLockPath();
QString drainFilePath(); // session + "drain"
QString drainFilePath(const QString& session);
QString probationFilePath(); // session + "probation"
QString probationFilePath(const QString& session);
QString logFilePath(const QString& service);    // support + service + ".log"
QString statusFilePath(const QString& service); // session + service + ".json"
QString statusFilePath(const QString& session, const QString& service);

// The service configuration file: "voice-worker.json" for worker, "metrics.json" otherwise.
QString configFilePath(const QString& configurationRoot, const QString& service);

// Inside a bundle's Resources directory.
QString pythonURL(const QString& resources); // runtime/x86_64/python/bin/python3.12
QString serviceScriptPath(const QString& resources, const QString& service);
QString archiveCheckScriptPath(const QString& resources); // validate_archive.py

} // namespace tallowbay
