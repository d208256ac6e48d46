// File-system steps of the settings store that differ between Windows and POSIX.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvanix::settings_file {

// The whole file as bytes; throws std::system_error naming the path.
std::string read_all(const std::filesystem::path& file);

// Creates or truncates `file`, writes `content` and flushes it to the disk before closing,
// so that a rename after it never exposes a half-written file after a crash.
void write_durably(const std::filesystem::path& file, std::string_view content);

// Renames `from` over `to` in one step, replacing `to`.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a finished rename inside `dir` survive a crash; best effort, never throws.
void sync_directory(const std::filesystem::path& dir) noexcept;

// The operating system's access test for write permission.
bool is_writable(const std::filesystem::path& dir) noexcept;

// The current user's home directory, found without the environment.
std::optional<std::filesystem::path> home_directory();

// The folder named by APPDATA, when it is set and not empty.
std::optional<std::filesystem::path> appdata_directory();

// Paths in log lines are UTF-8 on every platform.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace talvanix::settings_file
