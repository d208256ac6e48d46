// Runtime configuration: fixed values, three of them overridden from the settings file at start.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace talvanix::config {

// A value that the settings store may overwrite while other threads read it.
template <class T>
class Overridable {
 public:
  explicit Overridable(T initial) : value_(std::move(initial)) {}
  Overridable(const Overridable&) = delete;
  Overridable& operator=(const Overridable&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  operator T() const { return get(); }  // NOLINT: read by name like the fixed values

 private:
  mutable std::mutex mutex_;
  T value_;
};

inline constexpr std::string_view VERSION = "1.1.0";
inline constexpr std::string_view SERVER_HOST = "0.0.0.0";
inline constexpr int SERVER_PORT = 8876;

inline constexpr double MOUSE_SENSITIVITY = 3.0;
inline constexpr bool MOUSE_SMOOTH = true;
inline constexpr double CLICK_DELAY = 0.01;  // seconds

inline constexpr int WEBSOCKET_PING_TIMEOUT = 60;   // seconds
inline constexpr int WEBSOCKET_PING_INTERVAL = 25;  // seconds

inline Overridable<std::string> THEME_MODE{"auto"};
inline const std::string TRAY_TOOLTIP = std::string("Talvanix v") + std::string(VERSION);
inline constexpr bool TRAY_DPI_AWARE = true;

inline constexpr int MAX_TEXT_LENGTH = 1000;  // Unicode code points

inline Overridable<std::string> CUSTOM_CURSOR_MODE{"auto"};
inline Overridable<int> CUSTOM_CURSOR_SIZE{22};
inline constexpr std::string_view CUSTOM_CURSOR_FILL_COLOR = "#000000";
inline constexpr std::string_view CUSTOM_CURSOR_OUTLINE_COLOR = "#ffffff";
inline constexpr int CUSTOM_CURSOR_POLL_INTERVAL = 16;   // ms
inline constexpr int CUSTOM_CURSOR_IDLE_INTERVAL = 250;  // ms
inline constexpr bool CUSTOM_CURSOR_DPI_AWARE = true;
inline constexpr bool CUSTOM_CURSOR_AUTO_HIDE = true;
inline constexpr double CUSTOM_CURSOR_HIDE_DELAY = 1.0;  // seconds
inline constexpr int CUSTOM_CURSOR_HIDE_MOVE_THRESHOLD = 0;

}  // namespace talvanix::config
