// The user's settings (theme, custom cursor mode and size): validated, stored in the profile,
// announced.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvanix {

// Format version written into the file.
inline constexpr int SCHEMA_VERSION = 1;

// The known keys in their fixed order, with their defaults.
inline const nlohmann::ordered_json DEFAULTS = {
    {"theme_mode", "auto"},
    {"custom_cursor_mode", "auto"},
    {"custom_cursor_size", 22},
};

// (minimum, maximum) for a key with an integer range; custom_cursor_size gives (12, 48).
std::optional<std::pair<int, int>> get_int_range(std::string_view key);

// One process-wide store guards the file and the values with a reentrant lock, which is also
// held while listeners run, so a listener may read or change the store on its own thread.
class SettingsStore {
 public:
  // Exactly the three known keys in DEFAULTS order; every caller gets its own copy.
  using Snapshot = nlohmann::ordered_json;
  using Listener = std::function<void(const Snapshot&)>;
  // A listener's identity is its handle: adding a handle that is already registered does
  // nothing. Handles are kept for the life of the store, so no later listener can reuse one.
  using ListenerHandle = std::shared_ptr<const Listener>;

  // An empty path means the resolved one. Reads nothing from disk.
  explicit SettingsStore(std::filesystem::path path = {});
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Rebuilds the values from the file; a damaged file is moved to settings.json.bad.
  Snapshot load();
  // load() once; later calls answer the snapshot without touching the file.
  Snapshot ensure_loaded();
  Snapshot known_dict() const;
  Snapshot get() const;
  // The key's value, its default when not held, or nothing for a key that is neither
  // known nor read from the file (schema_version and unknown keys are answered too).
  std::optional<nlohmann::ordered_json> get(std::string_view key) const;

  // Coerces each known key's value; saves and notifies when something changed.
  // Unknown keys are ignored; a value that is not an object counts as no changes.
  bool update(const nlohmann::ordered_json& changes);
  bool set(std::string_view key, nlohmann::ordered_json value);

  // Copies the three values into the runtime configuration.
  void apply_to_config();

  // Registers a new listener and answers its handle.
  ListenerHandle add_listener(Listener callback);
  // Registers `callback` unless the same handle is already registered.
  void add_listener(ListenerHandle callback);

 private:
  nlohmann::ordered_json read_raw();
  void save();
  void backup_bad_file();
  void notify(const Snapshot& snapshot);

  const std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
  // Appended without lock_, so that registering never waits for a change in progress.
  mutable std::mutex listeners_mutex_;
  std::vector<ListenerHandle> listeners_;
  nlohmann::ordered_json data_;
  bool loaded_ = false;
};

// The process's one store: created, not loaded, at the first call.
SettingsStore& get_settings_store();

}  // namespace talvanix
