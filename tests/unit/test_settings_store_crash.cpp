// A writer killed at random moments never leaves a settings file that is partly written.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_settings_store_fixture.h"

using namespace talvanix;
using namespace talvanix::testing;

TEST_F(SettingsTest, KilledWriterLeavesOldOrNewFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and SIGKILL";
#else
  // A large unknown value makes each write long, so a torn write would be caught.
  std::string history = "[";
  for (int i = 0; i < 40000; ++i) history += (i ? ", " : "") + std::to_string(i);
  const std::string seed = R"({"theme_mode": "auto", "history": )" + history + "]}";

  // The two files the writer can produce, rendered by the store itself elsewhere.
  std::set<std::string> allowed{seed};
  {
    fs::path other = dir() / "expected" / "settings.json";
    write_bytes(other, seed);
    SettingsStore store(other);
    store.load();
    for (const char* theme : {"light", "dark"}) {
      ASSERT_TRUE(store.set("theme_mode", theme));
      allowed.insert(read_bytes(other));
    }
  }
  ASSERT_EQ(allowed.size(), 3u);

  write_bytes(settings_path(), seed);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 12000);  // a few saves' worth
  std::set<std::string> seen;
  for (int kill = 0; kill < 30; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsStore store(settings_path());
      store.load();
      char go = 1;
      (void)!::write(ready[1], &go, 1);  // kill only while saving, not while loading
      for (unsigned i = 0;; ++i) store.set("theme_mode", i % 2 ? "dark" : "light");
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself";

    ASSERT_TRUE(fs::exists(settings_path())) << "after kill " << kill;
    std::string content = read_bytes(settings_path());
    ASSERT_TRUE(allowed.count(content)) << "after kill " << kill << ", " << content.size() << " bytes";
    seen.insert(content);
  }
  // Not vacuous: the writer got as far as replacing the file.
  EXPECT_GE(seen.size(), 2u);
#endif
}
