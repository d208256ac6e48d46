// Reading, durable writing and locating the settings file on Windows and POSIX.
#include "settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the shell headers rely on its types.
#include <windows.h>
// clang-format off
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvanix::settings_file {
namespace {

[[noreturn]] void throw_errno(int code, const std::filesystem::path& path) {
  // The errno value becomes a generic-category error whose message is the path in UTF-8.
  throw std::system_error(code, std::generic_category(), to_utf8(path));
}

#ifdef _WIN32
[[noreturn]] void throw_last_error(const std::filesystem::path& path) {
  // Reads GetLastError, so it must be called right after the failing Windows call.
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), to_utf8(path));
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
#endif

}  // namespace

std::string to_utf8(const std::filesystem::path& path) {
  // u8string holds char8_t; its bytes are copied unchanged into a std::string.
  auto text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::string read_all(const std::filesystem::path& file) {
#ifdef _WIN32
  std::FILE* raw = _wfopen(file.c_str(), L"rb");
#else
  std::FILE* raw = std::fopen(file.c_str(), "rb");
#endif
  if (!raw) throw_errno(errno, file);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(raw, &std::fclose);
  std::string content;
  char buffer[65536];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    content.append(buffer, n);
    // A short read means end of file or an error, and ferror tells which; an empty file returns
    // "". EIO stands in when fread left errno at zero.
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) throw_errno(errno ? errno : EIO, file);
      break;
    }
  }
  return content;
}

void write_durably(const std::filesystem::path& file, std::string_view content) {
#ifdef _WIN32
  HANDLE raw = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) throw_last_error(file);
  // The guard closes the handle if a write throws; it is released at the final close so that
  // close's own result is checked and the handle is not closed twice.
  std::unique_ptr<void, HandleCloser> h(raw);
  while (!content.empty()) {
    // WriteFile takes a DWORD count, so writes go in chunks of at most 1 MiB, each advancing by
    // what was actually written.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(raw, content.data(), chunk, &written, nullptr)) throw_last_error(file);
    content.remove_prefix(written);
  }
  if (!FlushFileBuffers(raw)) throw_last_error(file);
  if (!CloseHandle(h.release())) throw_last_error(file);
#else
  // O_TRUNC discards old contents; 0666 is further reduced by the process umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(errno, file);
  // Closes the descriptor before throwing so it does not leak.
  auto fail = [&](int code) {
    ::close(fd);
    throw_errno(code, file);
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // A write interrupted by a signal is retried.
      if (errno == EINTR) continue;
      fail(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) fail(errno);
  // A close failure after fsync is reported directly, not through fail, because the descriptor is
  // already gone.
  if (::close(fd) != 0) throw_errno(errno, file);
#endif
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw_last_error(from);
#else
  // On POSIX, rename replaces an existing target in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, from);
#endif
}

void sync_directory(const std::filesystem::path& dir) noexcept {
#ifndef _WIN32
  // Windows has no directory handle to flush; MOVEFILE_WRITE_THROUGH covers the rename there.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is skipped silently, as sync is best effort.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)dir;
#endif
}

bool is_writable(const std::filesystem::path& dir) noexcept {
#ifdef _WIN32
  // Mode 2 asks _waccess for write permission.
  return _waccess(dir.c_str(), 2) == 0;
#else
  return ::access(dir.c_str(), W_OK) == 0;
#endif
}

std::optional<std::filesystem::path> home_directory() {
#ifdef _WIN32
  PWSTR raw = nullptr;
  std::optional<std::filesystem::path> home;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw)) && raw && *raw)
    home = std::filesystem::path(raw);
  CoTaskMemFree(raw);
  return home;
#else
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report -1 when there is no limit; 4096 bytes is the starting size then.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer is too small: it doubles until 1 MiB, after which the lookup counts as
  // failed.
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // A missing entry or an empty home directory gives nothing.
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
#endif
}

std::optional<std::filesystem::path> appdata_directory() {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"APPDATA");
#else
  // POSIX reads APPDATA too, so setting it there also moves the settings file.
  const char* value = std::getenv("APPDATA");
#endif
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace talvanix::settings_file
