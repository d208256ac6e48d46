// Cost of reading one setting, taking a snapshot, and saving a change to disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "settings_store.h"

namespace {

namespace fs = std::filesystem;

// A private folder for the file; the user's real settings are never touched.
struct TempStore {
  fs::path dir;
  talvanix::SettingsStore store;

  static fs::path make_dir() {
    std::random_device rd;
    auto dir = fs::temp_directory_path() / ("talvanix-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
  }
  TempStore() : dir(make_dir()), store(dir / "H5Talvanix" / "settings.json") { store.load(); }
  ~TempStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_GetOneKey(benchmark::State& state) {
  TempStore t;
  for (auto _ : state) benchmark::DoNotOptimize(t.store.get("custom_cursor_size"));
}
BENCHMARK(BM_GetOneKey);

void BM_KnownDict(benchmark::State& state) {
  TempStore t;
  for (auto _ : state) benchmark::DoNotOptimize(t.store.known_dict());
}
BENCHMARK(BM_KnownDict);

// Every iteration changes the value, so every iteration writes, flushes and renames the file.
void BM_SetAndSave(benchmark::State& state) {
  TempStore t;
  bool dark = false;
  for (auto _ : state) {
    dark = !dark;
    if (!t.store.set("theme_mode", dark ? "dark" : "light")) state.SkipWithError("no change");
  }
}
BENCHMARK(BM_SetAndSave)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
