#pragma once

#include "core/bundle_constants.h"
#include "core/drain_outcome.h"
#include "core/release.h"
#include "core/service_files.h"
#include "core/services.h"
#include "core/status_text.h"
#include "core/tray_presence.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace tallowbay {

class Downloads;
class StatusWindow;

// The agent's single state record and application delegate. One exists per agent process,
// created before the event loop starts; every field belongs to the main thread. Its
// operations are defined in the files of their subsystems.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // constants: the bundle's build-time constants. bundle: the main bundle (the ".app"
    // directory of the running executable); its Contents/Resources becomes `resources`.
    // downloads: the update channel's client, which the agent takes over. Both are defined
    // with the update channel (update/agent_channel.cpp), which wires its client in.
    AppDelegate(Platform platform, BundleConstants constants, QString bundle,
                std::unique_ptr<Downloads> downloads, QObject* parent = nullptr);
    // The same with the real update channel of these constants.
    AppDelegate(Platform platform, BundleConstants constants, QString bundle,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // The service configuration file of a service.
    QString config(Service service) const;

    // Supervision (core/supervisor.cpp): one supervision step, and the start of one service.
    void tick();
    void start(Service service);
    // The part of the state record that decides how a drain ends, and the end of a drain:
    // run by `tick` once the drain is complete, and again by a hand-over or a rollback that
    // could not go ahead, so that the drain then ends as it would have without them.
    DrainRecord drainRecord() const;
    void endDrain(DrainOutcome outcome);

    // Lifecycle and status menu (core/lifecycle.cpp, core/status_menu.cpp).
    void applicationDidFinishLaunching();
    // True: terminate now. False: cancelled, a drain-then-quit has begun instead.
    bool applicationShouldTerminate();
    void drain();
    void quit();
    void showError(const QString& message);
    void openWebsite();
    void openLogs();
    void toggleLogin(QAction* chosen);

    // The status item or the status window (core/tray_presence.cpp): one look for a tray
    // host, run at launch and then by trayTimer until the status item shows; the status
    // window, built on first use, shown and brought forward; and what an activation by a
    // later copy of the application does.
    void watchTray();
    void showStatusWindow();
    void applicationActivated();

    // Hand-over to the updater (update/hand_over.cpp).
    void installStaged();

    // A hand-over whose updater may be gone (update/hand_over_watch.cpp): one step of the
    // watch, run by `tick` while `handOverPending`; and, once drained, the rollback of this
    // version to the previous bundle.
    void watchHandOver();
    void rollBackInstalled();
    // While that drain runs, once per step: the services' process groups are asked to end
    // at once, and ended by force when they are still there after a short pause.
    void endServicesForRollback();

    // Update checks (update/update_checks.cpp): the check the user asks for, which takes a
    // phased release at once, and the timed check, which takes it only once this machine's
    // turn in the phase has come.
    void checkNow();
    void checkOnSchedule();

    // Settings window (settings/settings_window.cpp): shown, built on first use; the provider
    // pop-up's action.
    void settings();
    void providerChanged();
    // Saving the settings (settings/save_tools_action.cpp): true once stored and the drain
    // requested; the save button's action ignores the result.
    bool saveTools();
    void saveToolSettings();
    // Provider connection test (settings/provider_test_action.cpp): the test button's action.
    void testProvider();

    // Pairing with the web console (pairing/pair_action.cpp): the pair button's action; it returns
    // once the pairing task has started, and reports only through the note line.
    void pair();
    // Legacy collector configuration import (pairing/import_config_action.cpp): the status menu's
    // import action; modal, done when it returns.
    void importConfig();

    // The update channel's client, owned by the agent.
    Downloads& downloads() const { return *downloads_; }

    Platform platform;
    const BundleConstants constants;
    const QString bundle; // the main bundle's path

    // Fields, in declaration order of the state record.
    const QString resources;
    const QString configRoot;
    const QString session;
    std::map<Service, std::unique_ptr<ChildProcess>> processes; // running service processes
    std::map<Service, double> retryAt; // earliest next start, seconds since 1970
    QSystemTrayIcon* item = nullptr;   // the status item and its menu
    QAction* statusLine = nullptr;     // "启动中…"
    QAction* updateLine = nullptr;     // "更新：等待检查"
    QPointer<QWidget> window;
    QPointer<QLabel> note;
    QPointer<QLineEdit> password;
    QPointer<QLineEdit> keyField;
    QPointer<QLineEdit> modelField;
    QPointer<QLineEdit> binaryField;
    QPointer<QComboBox> providerPopup;
    QPointer<QComboBox> voicePopup;
    QPointer<QPushButton> testButton;
    QTimer* timer = nullptr;
    bool draining = false;
    bool quitWhenDrained = false;
    bool settingsWhenDrained = false;
    std::optional<QString> staged;
    std::optional<Release> release;
    bool checking = false;
    bool installing = false;
    bool receiptWritten = false;
    // This run is the probation launch of a newly installed version: at launch the hand-over
    // receipt named this version. Only then does `tick` read the receipt and confirm it.
    bool probation = false;
    double launchedAt = 0; // when the launch sequence ran, seconds since 1970
    // A hand-over receipt may be left by an updater that is gone: set at launch, cleared once
    // nothing is left to watch.
    bool handOverPending = false;
    // This version failed its probation with nobody else watching: the completed drain puts
    // the previous bundle back instead of anything else.
    bool rollbackWhenDrained = false;
    // When that drain ends the services still running by force (unset: not asked yet).
    std::optional<double> rollbackForceAt;
    std::map<Service, UniqueFd> logHandles; // open log file descriptors

    // What one supervision step keeps for the next: each service's files, named once, with
    // its status file's last bytes and what they hold (in the order of the services); and
    // the status line's last text with the states it was made of.
    std::vector<ServiceFiles> serviceFiles;
    StatusLineComposer statusComposer;

    // The status menu, built at launch; the status item carries it once a tray host exists,
    // the status window where none does.
    QMenu* statusMenu = nullptr;
    TrayPresence trayPresence = TrayPresence::waiting;
    double trayWaitStartedAt = 0; // seconds since 1970
    QTimer* trayTimer = nullptr;
    QPointer<StatusWindow> statusWindow;

    // Set once a termination request has been granted: the agent is leaving, so nothing may
    // start any more, even while an alert's event loop still runs timers and requests.
    bool terminating = false;

private:
    // Everything but the update channel's wiring: the public constructors delegate here, then
    // make the client a child of the agent and point it at the bundle's fetch helper.
    struct WithoutChannel {};
    AppDelegate(WithoutChannel, Platform platform, BundleConstants constants, QString bundle,
                Downloads* downloads, QObject* parent);

    Downloads* const downloads_; // a child of the agent: it goes with it
};

} // namespace tallowbay
