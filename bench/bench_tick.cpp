// One supervision step with both services configured and running: the steady state the
// 2-second timer repeats. Children are real (a shell loop standing in for the interpreter);
// the probation check runs every step because no ready receipt has been written.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/platform_factory.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <memory>

using namespace tallowbay;

namespace {

void writeExecutable(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void tickWithBothServicesRunning(benchmark::State& state) {
    QTemporaryDir home;
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    {
        const QString bundle = joinPath(home.path(), QStringLiteral("Tallowbay.app"));
        const QString resources = joinPath(bundle, QStringLiteral("Contents/Resources"));
        const QString hold = joinPath(home.path(), QStringLiteral("hold"));
        QFile(hold).open(QIODevice::WriteOnly);
        writeExecutable(pythonURL(resources),
                        "#!/bin/sh\nwhile [ -e \"$HOME/hold\" ]; do sleep 0.1; done\n");
        makeDirectories(sessionDirectory());

        // The real platform; a step uses only its clock (nothing here asks for a key,
        // and no drain is under way).
        LinuxPlatform platform(builtConstants().bundleIdentifier, [] {});
        const double now = platform.clock.now();
        auto agent = std::make_unique<AppDelegate>(platform.view(), builtConstants(), bundle);
        for (const Service service : allServices) {
            atomicJSON({}, agent->config(service));
            atomicJSON({{"at", now + 3600}, {"busy", false}}, statusFilePath(service));
        }

        agent->tick(); // starts both
        if (agent->processes.size() != 2)
            state.SkipWithError("the services did not start");
        for (auto _ : state)
            agent->tick();
        state.SetLabel(agent->statusLine->text().toStdString());

        QFile::remove(hold);
        for (auto& [name, process] : agent->processes)
            process->waitForExit(5000);
    }
    qputenv("HOME", previousHome);
}
BENCHMARK(tickWithBothServicesRunning)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
