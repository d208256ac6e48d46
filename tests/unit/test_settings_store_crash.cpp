// A writer killed at random moments never leaves a settings file that is partly written.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

#include "test_settings_store_fixture.h"

using namespace talvanix;
using namespace talvanix::testing;

#ifndef _WIN32
namespace {
// Kills and reaps the writer however the test leaves the loop.
struct Writer {
  pid_t pid = -1;
  int status = 0;
  int stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    return status;
  }
  ~Writer() { stop(); }
};
}  // namespace
#endif

TEST_F(SettingsStoreTest, KilledWriterLeavesOldOrNewFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and SIGKILL";
#else
  // A large unknown value makes each write long, so a torn write would be caught.
  std::string history = "[";
  for (int i = 0; i < 20000; ++i) history += (i ? ", " : "") + std::to_string(i);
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
  std::set<std::string> seen;
  for (int kill = 0; kill < 30; ++kill) {
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    Writer writer;
    writer.pid = ::fork();
    ASSERT_GE(writer.pid, 0);
    if (writer.pid == 0) {
      SettingsStore store(settings_path());
      store.load();
      for (unsigned i = 0;; ++i) {
        store.set("theme_mode", i % 2 ? "dark" : "light");
        char one = 1;
        (void)!::write(saved[1], &one, 1);
      }
    }
    ::close(saved[1]);
    // Time one save, then kill at a random moment within the next two.
    char one = 0;
    ASSERT_EQ(::read(saved[0], &one, 1), 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(saved[0], &one, 1), 1);
    auto period = std::chrono::steady_clock::now() - start;
    std::uniform_int_distribution<long long> delay(0, 2 * period.count());
    std::this_thread::sleep_for(decltype(period)(delay(random)));
    int status = writer.stop();
    ::close(saved[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself";

    ASSERT_TRUE(fs::exists(settings_path())) << "after kill " << kill;
    std::string content = read_bytes(settings_path());
    ASSERT_TRUE(allowed.count(content))
        << "after kill " << kill << ", " << content.size() << " bytes";
    seen.insert(content);
  }
  // Kills landed at different points of the cycle, not always at the same one.
  EXPECT_GE(seen.size(), 2u);
#endif
}
