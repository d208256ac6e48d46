// Facility check at start-up: each facility is tried, missing ones are reported with a fix.
#include "dependencies.h"

#include <iostream>
#include <memory>
#include <optional>

#include "platform/input_probe.h"

namespace talvanix {
namespace {

bool usable(const Facility& facility) {
  try {
    return facility.present && facility.present();
  } catch (...) {
    return false;
  }
}

std::vector<std::string> missing_of(const std::vector<Facility>& facilities) {
  std::vector<std::string> missing;
  for (const auto& f : facilities)
    if (!usable(f)) missing.push_back(f.name);
  return missing;
}

}  // namespace

FacilityList default_facilities() {
  // One display probe serves every facility that needs the display, however often it is asked.
  auto probe = std::make_shared<std::optional<platform::InputProbe>>();
  auto get = [probe]() -> const platform::InputProbe& {
    if (!*probe) *probe = platform::probe_input();
    return **probe;
  };
  auto built_in = [] { return true; };
  FacilityList list;
#ifdef _WIN32
  list.required = {
      {"HTTP 服务器 (Boost.Beast)", built_in},
      {"Socket.IO 服务器", built_in},
      {"鼠标键盘注入 (SendInput)", [get] { return get().synthetic_input; }},
      {"系统托盘 (Qt 6 图形界面)", [get] { return get().display; }},
      {"图像库 (Qt 6 图像)", built_in},
      {"文字输入 (Unicode 键盘输入)", [get] { return get().synthetic_input; }},
  };
  // The low-level back-end ships with the program on Windows.
  list.optional = {{"底层输入注入 (SendInput 扫描码)", built_in}};
  list.install_command = "请重新安装 Talvanix 并以桌面用户身份运行";
#else
  // No low-level back-end exists off Windows, so there is nothing optional to recommend.
  list.required = {
      {"HTTP 服务器 (Boost.Beast)", built_in},
      {"Socket.IO 服务器", built_in},
      {"鼠标键盘注入 (X11 显示与 XTest 扩展，需要可用的 DISPLAY)",
       [get] { return get().display && get().synthetic_input; }},
      {"系统托盘 (Qt 6 图形界面，需要可用的 DISPLAY)", [get] { return get().display; }},
      {"图像库 (Qt 6 图像)", built_in},
      {"文字输入 (XTest 字符输入)", [get] { return get().display && get().synthetic_input; }},
  };
  list.install_command = "sudo apt-get install -y libx11-6 libxtst6 xvfb";
#endif
  return list;
}

bool check_dependencies(const FacilityList& facilities, std::ostream& out) {
  auto missing = missing_of(facilities.required);
  if (!missing.empty()) {
    out << "缺少以下必需依赖模块:\n";
    for (const auto& name : missing) out << "  - " << name << "\n";
    out << "\n请运行以下命令安装依赖:\n" << facilities.install_command << "\n";
    out.flush();
    return false;
  }
  auto optional_missing = missing_of(facilities.optional);
  if (!optional_missing.empty()) {
    out << "缺少以下推荐依赖模块（程序仍可运行，但功能可能受限）:\n";
    for (const auto& name : optional_missing) out << "  - " << name << "\n";
    out << "\n建议运行以下命令安装以获得更好的兼容性:\n" << facilities.install_command << "\n\n";
    out.flush();
  }
  return true;
}

bool check_dependencies() { return check_dependencies(default_facilities(), std::cout); }

}  // namespace talvanix
