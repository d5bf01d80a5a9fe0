/*
 * Checks which variables pythonEnv drops from an inherited environment, which it keeps and which
 * it sets itself. Two tests hand it a fixed map and a home folder and compare the result name by
 * name and by total size. The last one leaves both arguments out, so that it reads the environment
 * of the running process.
 */
#include "core/launch_environment.h"

#include <QtTest>

using namespace tallowbay;

class LaunchEnvironmentTest : public QObject {
    Q_OBJECT

    const QString resources = "/Apps/Tallowbay.app/Contents/Resources";
    // Holds 14 names to be removed, 10 to be kept, and PYTHONHOME and PATH, which are replaced. A
    // new entry needs a row in the table below, and a kept one also raises the 10 in the size
    // check.
    const Environment inherited{
        {"PYTHONPATH", "/evil"},
        {"PYTHONHOME", "/evil"},
        {"PYTHON", "x"},
        {"PYTHONSTARTUP", "/evil.py"},
        {"DYLD_LIBRARY_PATH", "/lib"},
        {"DYLD_INSERT_LIBRARIES", "/x.dylib"},
        {"LD_PRELOAD", "/x.so"},
        {"LD_LIBRARY_PATH", "/lib"},
        {"LD_AUDIT", "/audit.so"},
        {"LD_BIND_NOW", "1"},
        {"GLIBC_TUNABLES", "glibc.malloc.check=3"},
        {"GLIBC_TUNABLES_X", "kept"},
        {"glibc_tunables", "kept"},
        {"OLD_LD_PRELOAD", "/kept.so"},
        {"ld_preload", "/lower.so"},
        {"LDFLAGS", "-L/opt/lib"},
        {"TALLOWBAY_SESSION", "/old"},
        {"TALLOWBAY_OPENAI_KEY", "sk-old"},
        {"OPENAI_API_KEY", "sk-1"},
        {"DEEPSEEK_API_KEY", "sk-2"},
        {"OPENAI_API_KEY_OLD", "k"},
        {"python_home", "/lower"},
        {"HOME", "/home/u"},
        {"PATH", "/opt/evil/bin:/usr/bin"},
        {"LANG", "zh_CN.UTF-8"},
        {"Path", "mixed-case"},
    };

private Q_SLOTS:
    void removesWhatCouldRedirectOrLeak_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("kept");
        for (const char* n :
             {"PYTHONPATH", "PYTHON", "PYTHONSTARTUP", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
              "TALLOWBAY_SESSION", "TALLOWBAY_OPENAI_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY",
              "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "LD_BIND_NOW", "GLIBC_TUNABLES"})
            QTest::newRow(n) << QString(n) << false;
        // Kept: names that only resemble a removed one (a longer name, another case).
        for (const char* n :
             {"OPENAI_API_KEY_OLD", "python_home", "HOME", "LANG", "Path", "OLD_LD_PRELOAD",
              "ld_preload", "LDFLAGS", "GLIBC_TUNABLES_X", "glibc_tunables"})
            QTest::newRow(n) << QString(n) << true;
    }
    void removesWhatCouldRedirectOrLeak() {
        QFETCH(QString, name);
        QFETCH(bool, kept);
        const Environment env = pythonEnv(resources, inherited, "/home/u");
        QCOMPARE(env.contains(name), kept);
        // A kept variable must also keep its value; being present is not enough.
        if (kept)
            QCOMPARE(env.value(name), inherited.value(name));
    }

    void setsInterpreterSettingsAndReplacesPath() {
        const Environment env = pythonEnv(resources, inherited, "/home/u");
        QCOMPARE(env.value("PYTHONHOME"), resources + "/runtime/x86_64/python");
        QCOMPARE(env.value("PYTHONNOUSERSITE"), QStringLiteral("1"));
        QCOMPARE(env.value("PYTHONUNBUFFERED"), QStringLiteral("1"));
        QCOMPARE(env.value("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        // The inherited search path is dropped whole, so "/opt/evil/bin" is gone. The first two
        // folders come from the home argument, the rest are fixed.
        QCOMPARE(env.value("PATH"),
                 QStringLiteral("/home/u/.local/bin:/home/u/.npm-global/bin:/opt/homebrew/bin:"
                                "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
        // Nothing else was added: the inherited keys that stay, plus the five settings.
        QCOMPARE(env.size(), 10 + 5);
    }

    void agentEnvironmentIsTheInheritedOne() {
        qputenv("TALLOWBAY_PROBE_VARIABLE", "seen");
        const Environment env = pythonEnv(resources);
        QCOMPARE(env.value("TALLOWBAY_PROBE_VARIABLE"), QString()); // own prefix removed
        // Set only after the first call and still seen by the second, so the process environment
        // is read anew on each call.
        qputenv("LAUNCH_ENV_PROBE", "seen");
        QCOMPARE(pythonEnv(resources).value("LAUNCH_ENV_PROBE"), QStringLiteral("seen"));
        // The variables belong to the whole process and would otherwise stay set for later code in
        // it.
        qunsetenv("LAUNCH_ENV_PROBE");
        qunsetenv("TALLOWBAY_PROBE_VARIABLE");
    }
};

QTEST_GUILESS_MAIN(LaunchEnvironmentTest)
#include "test_launch_environment.moc"
