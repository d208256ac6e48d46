// Shared fixture of the settings store tests: a temporary APPDATA folder and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "logging.h"
#include "settings_store.h"

namespace talvanix::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// On POSIX a missing value unsets the variable; on Windows `_putenv_s` with an empty string
// removes it, so both paths restore "unset" rather than an empty value.
inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name, value ? value->c_str() : "");
#else
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}

// Returns nullopt when the variable is unset, so passing the result back to set_env restores the
// variable's absence and not an empty string.
inline std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Binary mode keeps the file's bytes unchanged, so tests can compare exact file contents.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are created first, so paths deep inside a fresh temporary folder work; the
// temporary stream is flushed and closed when the statement ends.
inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every test runs with APPDATA pointing at its own empty folder, removed afterwards.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // Two random_device draws make the folder name unlikely to collide with another test process
  // running at the same time.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("talvanix-settings-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    saved_appdata_ = get_env("APPDATA");
    // The previous APPDATA is saved before it is overwritten, so TearDown can put it back.
    set_env("APPDATA", dir_.string());
  }
  // The logger level is reset because some tests raise it to debug. The error_code overload keeps
  // a failed removal from throwing out of TearDown.
  void TearDown() override {
    set_env("APPDATA", saved_appdata_);
    logging::get_logger().set_level(logging::Level::info);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  // The store resolves its file under the "H5Talvanix" folder of APPDATA, so this is the path a
  // store built from the environment would use.
  fs::path settings_path() const { return dir_ / "H5Talvanix" / "settings.json"; }

 private:
  fs::path dir_;
  std::optional<std::string> saved_appdata_;
};

}  // namespace talvanix::testing
