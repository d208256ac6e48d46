// Values that other threads read while the settings store writes them.
#include <gtest/gtest.h>

#include <thread>

#include "config.h"

using namespace talvanix;

TEST(Config, DerivedAndOverridableValues) {
  EXPECT_EQ(config::TRAY_TOOLTIP, "Talvanix v1.1.0");
  // These compare the built-in defaults of global settings, so they hold only while nothing in the
  // process has called set on them.
  EXPECT_EQ(config::THEME_MODE.get(), "auto");
  EXPECT_EQ(config::CUSTOM_CURSOR_MODE.get(), "auto");
  EXPECT_EQ(config::CUSTOM_CURSOR_SIZE.get(), 22);
}

TEST(Config, OverridableIsSafeAcrossThreads) {
  config::Overridable<std::string> value{"auto"};
  std::thread writer([&] {
    // The writer alternates values and ends on i = 19999, which is odd, so the last set is
    // "light"; meanwhile every read must return one whole value.
    for (int i = 0; i < 20000; ++i) value.set(i % 2 ? "light" : "dark");
  });
  for (int i = 0; i < 20000; ++i) {
    auto v = value.get();
    ASSERT_TRUE(v == "auto" || v == "light" || v == "dark") << v;
  }
  writer.join();
  EXPECT_EQ(value.get(), "light");
}
