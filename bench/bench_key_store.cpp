// Store and lookup of a provider key against the real secret service. Run it only inside a
// private keyring, never against the user's own:
//   tests/support/with-keyring build/<preset>/bench/bench_key_store
#include "app/built_constants.h"
#include "core/key_store.h"
#include "platform/linux/libsecret_store.h"

#include <QDir>
#include <QString>

#include <benchmark/benchmark.h>
#include <cstdio>

using namespace tallowbay;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

LibsecretStore& store() {
    static LibsecretStore instance;
    return instance;
}

// Replaces the secret of an existing item: one search and one write.
void storeExisting(benchmark::State& state) {
    storeProviderKey(store(), keychainPrefix, "bench-existing", "sk-initial");
    int n = 0;
    for (auto _ : state)
        storeProviderKey(store(), keychainPrefix, "bench-existing", QString("sk-%1").arg(++n));
}
BENCHMARK(storeExisting)->Unit(benchmark::kMillisecond);

// A provider's first key: a search that finds nothing, then a new item.
void storeNew(benchmark::State& state) {
    int n = 0;
    for (auto _ : state)
        storeProviderKey(store(), keychainPrefix, QString("bench-new-%1").arg(++n), "sk-new");
}
BENCHMARK(storeNew)->Unit(benchmark::kMillisecond);

void lookupFound(benchmark::State& state) {
    storeProviderKey(store(), keychainPrefix, "bench-lookup", "sk-lookup");
    for (auto _ : state)
        benchmark::DoNotOptimize(providerKey(store(), keychainPrefix, "bench-lookup"));
}
BENCHMARK(lookupFound)->Unit(benchmark::kMillisecond);

void lookupMissing(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(providerKey(store(), keychainPrefix, "bench-never-stored"));
}
BENCHMARK(lookupMissing)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const QString privateHome = qEnvironmentVariable("WITH_KEYRING_HOME");
    if (privateHome.isEmpty() || privateHome != QDir::homePath()) {
        std::fprintf(stderr, "run this benchmark through tests/support/with-keyring\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
