// Runs the provider key store over the real secret service in a process of its own, so that
// a test can give it another session bus than its own (an absent one, or one it then stops).
// Like the agent, it serves from a Qt event loop, which also runs GLib's default main
// context: that is where GLib reports a lost bus connection.
//
//   secret_store_probe DEADLINE_MS
//
// Reads one request per line from standard input and answers each with one line, followed
// by the microseconds the call took:
//   store PROVIDER HEX_KEY        → "stored US" | "unavailable US"
//   lookup PROVIDER HEX_EXPECTED  → "same US" | "different US" | "none US"
// Keys travel in hexadecimal and are never echoed back. End of input ends the probe.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/key_store.h"
#include "platform/linux/libsecret_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using namespace tallowbay;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

QByteArray answer(SecretStore& store, const QByteArray& line) {
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() != 3)
        return "unknown-request";
    const QString provider = QString::fromUtf8(words[1]);
    const QString key = QString::fromUtf8(QByteArray::fromHex(words[2]));
    if (words[0] == "store") {
        try {
            storeProviderKey(store, keychainPrefix, provider, key);
            return "stored";
        } catch (const UpdateError&) {
            return "unavailable";
        }
    }
    if (words[0] == "lookup") {
        const auto found = providerKey(store, keychainPrefix, provider);
        return !found ? "none" : *found == key ? "same" : "different";
    }
    return "unknown-request";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: secret_store_probe DEADLINE_MS\n");
        return 2;
    }
    LibsecretStore store(QByteArray(argv[1]).toInt());
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            QElapsedTimer timer;
            timer.start();
            const QByteArray result = answer(store, line);
            std::printf("%s %lld\n", result.constData(), timer.nsecsElapsed() / 1000);
            std::fflush(stdout);
        }
    });
    return app.exec();
}
