// Resource lookup: the working directory for the tray's files, the executable's folder for the
// page.
#include "resource_path.h"

#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvanix {

std::string get_resource_path(const std::filesystem::path& relative_path) {
  std::error_code ec;
  auto root = std::filesystem::current_path(ec);
  if (ec) root = ".";
  return (std::filesystem::absolute(root, ec) / relative_path).string();
}

std::filesystem::path get_program_dir() {
  std::error_code ec;
#ifdef _WIN32
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  if (n > 0 && n < std::size(buffer)) return std::filesystem::path(buffer).parent_path();
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#endif
  return std::filesystem::current_path(ec);
}

}  // namespace talvanix
