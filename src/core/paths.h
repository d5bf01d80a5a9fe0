#pragma once

#include "core/services.h"
#include "platform/file_system.h"

#include <QString>

// Every shared file location, derived from the home directory or the application bundle.
// Each call reads HOME afresh, so a test can point HOME at a temporary directory.
namespace tallowbay {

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
QString logFilePath(Service service);    // support + its name + ".log"
QString statusFilePath(Service service); // session + its name + ".json"
QString statusFilePath(const QString& session, Service service);

// The service's configuration file in the configuration root.
QString configFilePath(const QString& configurationRoot, Service service);

// Inside a bundle's Resources directory.
QString pythonURL(const QString& resources); // runtime/x86_64/python/bin/python3.12
QString serviceScriptPath(const QString& resources, Service service);
QString archiveCheckScriptPath(const QString& resources); // validate_archive.py

} // namespace tallowbay
