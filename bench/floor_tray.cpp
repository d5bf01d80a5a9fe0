// The least a Qt Widgets tray program does that supervises the agent's two services the
// agent's way, for the idle benchmark to measure the agent against: a tray icon with a menu
// of the agent's twelve entries, the two services started with the same interpreter,
// scripts, arguments, working folder and log files, and a 2-second timer that does the
// supervision step's reads: whether each service's process has ended (restarted 15 s later),
// whether its configuration file is there, and its status file read whole. It parses
// nothing and composes no status line. Where no tray host exists it shows, as the agent
// does after 30 s, a window with the menu's entries instead.
//
//   floor_tray --bundle path/to/Tallowbay.app      (HOME holds the configuration)
#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int tickMilliseconds = 2'000;
constexpr int noTrayWindowMilliseconds = 30'000;
constexpr double restartDelaySeconds = 15.0;

struct Service {
    std::string name, script, configuration, status, log;
    pid_t pid = 0;
    double restartAt = 0;
};

double now() {
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

// Starts the service as the agent does: interpreter, script, "--config", configuration;
// working folder the configuration root; both output streams appended to its log.
void start(Service& service, const std::string& interpreter, const std::string& configRoot,
           const std::vector<char*>& environment) {
    struct stat info {};
    if (::stat(service.configuration.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const int log = ::open(service.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawn_file_actions_addchdir_np(&actions, configRoot.c_str());
    std::string config = "--config";
    std::array<char*, 5> argv{const_cast<char*>(interpreter.c_str()),
                              const_cast<char*>(service.script.c_str()), config.data(),
                              const_cast<char*>(service.configuration.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, interpreter.c_str(), &actions, nullptr, argv.data(),
                      const_cast<char* const*>(environment.data())) == 0)
        service.pid = pid;
    else
        service.restartAt = now() + 30.0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
}

// The supervision step's reads, and nothing made of them.
void tick(std::vector<Service>& services, const std::string& interpreter,
          const std::string& configRoot, const std::vector<char*>& environment) {
    for (Service& service : services) {
        if (service.pid > 0 && ::waitpid(service.pid, nullptr, WNOHANG) == service.pid) {
            service.pid = 0;
            service.restartAt = now() + restartDelaySeconds;
        }
        if (service.pid == 0 && service.restartAt <= now())
            start(service, interpreter, configRoot, environment);
        struct stat info {};
        (void)::stat(service.configuration.c_str(), &info);
        char buffer[4096];
        const int fd = ::open(service.status.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)::pread(fd, buffer, sizeof buffer, 0);
            ::close(fd);
        }
    }
}

// The agent's window for a desktop without a tray: the menu's lines and actions in order.
QWidget* entriesWindow(QMenu& menu) {
    auto* window = new QWidget;
    window->setWindowTitle(QStringLiteral("Tallowbay"));
    auto* grid = new QGridLayout(window);
    int row = 0;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator())
            continue;
        if (action->isEnabled())
            grid->addWidget(new QPushButton(action->text(), window), row++, 0);
        else
            grid->addWidget(new QLabel(action->text(), window), row++, 0);
    }
    return window;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QStringList arguments = app.arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--bundle"));
    const char* home = std::getenv("HOME");
    if (at < 0 || at + 1 >= arguments.size() || !home) {
        std::fprintf(stderr, "usage: floor_tray --bundle Tallowbay.app (with HOME set)\n");
        return 2;
    }
    const std::string resources = arguments[at + 1].toStdString() + "/Contents/Resources/";
    const std::string interpreter = resources + "runtime/x86_64/python/bin/python3.12";
    const std::string configRoot = std::string(home) + "/.config/tallowbay";
    const std::string support = std::string(home) + "/Library/Application Support/Tallowbay";
    const std::string session = support + "/Session";
    ::mkdir((std::string(home) + "/Library").c_str(), 0700);
    ::mkdir((std::string(home) + "/Library/Application Support").c_str(), 0700);
    ::mkdir(support.c_str(), 0700);
    ::mkdir(session.c_str(), 0700);

    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "TALLOWBAY_", 10) != 0)
            variables.emplace_back(*variable);
    variables.push_back("TALLOWBAY_SESSION=" + session);
    std::vector<char*> environment;
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    std::vector<Service> services{
        {"metrics", resources + "agent.py", configRoot + "/metrics.json", session + "/metrics.json",
         support + "/metrics.log"},
        {"worker", resources + "mac_voice_worker.py", configRoot + "/voice-worker.json",
         session + "/worker.json", support + "/worker.log"},
    };

    QMenu menu;
    for (const char* title :
         {"Tallowbay", "启动中…", "更新：等待检查", "", "打开网页后台", "设置…", "立即检查更新",
          "导入旧采集配置…", "打开日志文件夹", "登录 Mac 时启动", "", "退出（等待当前任务结束）"}) {
        if (!*title) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromUtf8(title));
        action->setEnabled(menu.actions().size() > 3);
    }
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setContextMenu(&menu);
    tray.setToolTip(QStringLiteral("Tallowbay"));
    tray.show();
    QTimer::singleShot(noTrayWindowMilliseconds, &app, [&menu] {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            entriesWindow(menu)->show();
    });

    QTimer timer;
    timer.setInterval(tickMilliseconds);
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { tick(services, interpreter, configRoot, environment); });
    timer.start();
    tick(services, interpreter, configRoot, environment);
    // SIGTERM ends it with its default action; the services see the drain file or their
    // own signal from the benchmark.
    return app.exec();
}
