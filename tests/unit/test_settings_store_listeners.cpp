// Settings store listeners: order, nesting, failures, duplicates, and changes from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_settings_store_fixture.h"

using namespace talvanix;
using namespace talvanix::testing;

TEST_F(SettingsStoreTest, NestedSetRunsAsAPassInsideThePass) {
  SettingsStore store(settings_path());
  std::vector<std::string> calls;
  store.add_listener([&](const json& s) {
    calls.push_back("A " + s["theme_mode"].get<std::string>() + " " +
                    s["custom_cursor_size"].dump());
    // The change is visible to a listener that reads the store, without blocking.
    EXPECT_EQ(store.get("theme_mode"), s["theme_mode"]);
    if (s["custom_cursor_size"] == 22) {
      EXPECT_TRUE(store.set("custom_cursor_size", 30));
    }
  });
  store.add_listener([&](const json& s) {
    calls.push_back("B " + s["theme_mode"].get<std::string>() + " " +
                    s["custom_cursor_size"].dump());
  });
  ASSERT_TRUE(store.set("theme_mode", "dark"));
  EXPECT_EQ(calls, (std::vector<std::string>{"A dark 22", "A dark 30", "B dark 30", "B dark 22"}));
  EXPECT_EQ(json::parse(read_bytes(settings_path()))["custom_cursor_size"], 30);
}

TEST_F(SettingsStoreTest, FailingListenerDoesNotStopTheOthers) {
  SettingsStore store(settings_path());
  int after = 0;
  store.add_listener([](const json&) { throw std::runtime_error("boom"); });
  store.add_listener([](const json&) { throw 42; });
  store.add_listener([&](const json&) { ++after; });
  logging::get_logger().set_level(logging::Level::debug);
  LogCapture capture;
  EXPECT_TRUE(store.set("theme_mode", "dark"));
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(capture.contains("DEBUG - 配置变更回调执行失败: boom"));
  int failures = 0;
  for (const auto& m : capture.messages())
    failures += m.starts_with("DEBUG - 配置变更回调执行失败: ");
  EXPECT_EQ(failures, 2);
}

TEST_F(SettingsStoreTest, ListenerRegistration) {
  SettingsStore store(settings_path());
  int first = 0, late = 0;
  auto handle = store.add_listener([&](const json&) { ++first; });
  store.add_listener(handle);  // the same handle again: still one registration
  SettingsStore::ListenerHandle late_handle =
      std::make_shared<const SettingsStore::Listener>([&](const json&) { ++late; });
  // A listener added during a pass is first called in the next pass.
  store.add_listener([&](const json&) { store.add_listener(late_handle); });
  EXPECT_EQ(store.add_listener(SettingsStore::Listener{}), nullptr);

  ASSERT_TRUE(store.set("theme_mode", "dark"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(late, 0);
  ASSERT_TRUE(store.set("theme_mode", "light"));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(late, 1);
}

// Two writers and a reader against one store, while a listener reads it back and another
// thread registers listeners: nothing may deadlock, and no change may be lost.
TEST_F(SettingsStoreTest, ChangesFromSeveralThreads) {
  SettingsStore store(settings_path());
  store.load();
  std::atomic<int> notified{0};
  std::atomic<int> mismatches{0};
  store.add_listener([&](const json& s) {
    ++notified;
    // The lock is held during the pass, so the store still answers this snapshot.
    if (store.known_dict() != s) ++mismatches;
  });

  constexpr int rounds = 60;
  std::atomic<int> changed{0};
  std::atomic<bool> done{false};
  std::thread themes([&] {
    for (int i = 0; i < rounds; ++i) changed += store.set("theme_mode", i % 2 ? "light" : "dark");
  });
  std::thread sizes([&] {
    for (int i = 0; i < rounds; ++i)
      changed += store.update(json{{"custom_cursor_size", 12 + i % 37}});
  });
  std::thread reader([&] {
    while (!done) {
      auto s = store.get();
      if (s.size() != 3) ++mismatches;
    }
  });
  std::thread registrar([&] {
    for (int i = 0; i < 50; ++i) store.add_listener([](const json&) {});
  });
  themes.join();
  sizes.join();
  registrar.join();
  done = true;
  reader.join();

  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(changed, 2 * rounds);  // every call changed its own key's value
  EXPECT_EQ(notified, changed.load());
  const json expected{{"theme_mode", "light"},
                      {"custom_cursor_mode", "auto"},
                      {"custom_cursor_size", 12 + 59 % 37}};
  EXPECT_EQ(store.known_dict(), expected);
  EXPECT_EQ(SettingsStore(settings_path()).load(), expected);
}
