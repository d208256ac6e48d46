// The settings store: coercion, the file's location, format and life, and change notification.
#include "settings_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "config.h"
#include "logging.h"
#include "settings_file.h"

namespace talvanix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// An enum key's accepted spellings, compared after trimming and lower-casing.
struct EnumKey {
  std::string_view key;
  std::array<std::string_view, 3> allowed;
};
constexpr std::array ENUMS{
    EnumKey{"theme_mode", {"auto", "light", "dark"}},
    EnumKey{"custom_cursor_mode", {"auto", "on", "off"}},
};

struct IntRange {
  std::string_view key;
  int minimum;
  int maximum;
};
// custom_cursor_size is kept within 12 to 48 inclusive.
constexpr std::array INT_RANGES{IntRange{"custom_cursor_size", 12, 48}};

// Nesting deeper than this is refused at load: copying and writing such values recurses.
constexpr int MAX_DEPTH = 1000;

// Being known means being in DEFAULTS; unknown keys are kept raw at load but refused by update.
bool is_known(std::string_view key) { return DEFAULTS.contains(std::string(key)); }

// Unicode White_Space, as UTF-8, so that a value pasted with a no-break space still matches.
constexpr std::array<std::string_view, 25> WHITE_SPACE{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim(std::string_view text) {
  // Repeats until no listed sequence sits at either end, so a run of mixed kinds of white space is
  // stripped entirely.
  for (bool again = true; again;) {
    again = false;
    for (auto ws : WHITE_SPACE) {
      if (text.starts_with(ws)) text.remove_prefix(ws.size()), again = true;
      if (text.ends_with(ws)) text.remove_suffix(ws.size()), again = true;
    }
  }
  return text;
}

// Lower-cases ASCII only, besides the one sequence below; other bytes, including multi-byte UTF-8,
// pass unchanged, so "DARK" gives "dark".
std::string lower(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // KELVIN SIGN is the one non-ASCII letter whose lower case is an ASCII letter.
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
      continue;
    }
    char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal number with optional sign, fraction and exponent; nothing else (no inf, nan, hex).
std::optional<double> parse_decimal(std::string_view text) {
  text = trim(text);
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken here and applied at the end because std::from_chars refuses a leading '+'.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t mantissa = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  // Refuses "", ".", "-" and "e5", while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    // An exponent needs at least one digit, so "1e" and "1e+" fail.
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    for (; i < text.size() && is_digit(text[i]); ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000000LL);
    if (exp_negative) exponent = -exponent;
  }
  // Trailing text such as "12px" makes the whole string invalid; this scan also keeps "inf", "nan"
  // and hex away from from_chars.
  if (i != text.size()) return std::nullopt;

  double value = 0;
  auto body = text.substr(mantissa);
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: find which from the decimal magnitude.
    auto digits = body.substr(0, int_digits + (frac_digits ? frac_digits + 1 : 0));
    auto first = digits.find_first_of("123456789");
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    auto point = digits.find('.');
    if (point == std::string_view::npos) point = digits.size();
    // magnitude is the decimal exponent of the first non-zero digit: "1e400" gives 400+0, so
    // infinity; "0.001e-400" has first 4 and point 1, giving -400-3 = -403, so zero.
    long long magnitude = exponent + (first < point ? static_cast<long long>(point - first) - 1
                                                    : -static_cast<long long>(first - point));
    if (magnitude >= 0) return negative ? -HUGE_VAL : HUGE_VAL;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> to_real(const json& value) {
  // true counts as 1 and false as 0.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Exact halves go to the even neighbour.
double round_half_even(double x) {
  double r = std::floor(x);
  double fraction = x - r;
  // Examples: 2.5 gives 2, 3.5 gives 4, 2.7 gives 3; -2.5 floors to -3 with fraction 0.5, fmod(-3,
  // 2) is -1, so it becomes -2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}

// A valid value for a known key; anything unusable gives the key's default.
json coerce(std::string_view key, const json& value) {
  // DEFAULTS.at throws for a key outside DEFAULTS, so callers pass only known keys.
  const json& fallback = DEFAULTS.at(std::string(key));
  for (const auto& e : ENUMS) {
    if (e.key != key) continue;
    if (!value.is_string()) return fallback;
    // " Dark " matches "dark"; the allowed spelling is returned, not the input.
    auto text = lower(trim(value.get_ref<const std::string&>()));
    for (auto allowed : e.allowed)
      if (text == allowed) return std::string(allowed);
    return fallback;
  }
  for (const auto& r : INT_RANGES) {
    if (r.key != key) continue;
    if (value.is_number_integer()) {  // exact, also beyond what a double holds
      if (value.is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), r.maximum));
      return static_cast<int>(
          std::clamp<std::int64_t>(value.get<std::int64_t>(), r.minimum, r.maximum));
    }
    auto number = to_real(value);
    // null, arrays, unparsable strings and infinities such as "1e400" give the default.
    if (!number || !std::isfinite(*number)) return fallback;
    // Example: "30.5" rounds to 30, 100.0 clamps to 48, "3" clamps to 12.
    return static_cast<int>(
        std::clamp(round_half_even(*number), double(r.minimum), double(r.maximum)));
  }
  // A known key in neither table gets its default, whatever the value.
  return fallback;
}

// Brace form for log lines: {'theme_mode': 'dark', 'custom_cursor_size': 31}.
std::string format_snapshot(const json& snapshot) {
  std::string out = "{";
  for (const auto& [key, value] : snapshot.items()) {
    if (out.size() > 1) out += ", ";
    out += "'" + key + "': ";
    if (value.is_string()) {
      out += '\'';
      for (char c : value.get_ref<const std::string&>()) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      out += '\'';
    } else {
      out += value.dump();
    }
  }
  return out + "}";
}

// Two-space indent, one entry per line, raw UTF-8, CR LF, no line end after the last brace.
std::string to_file_text(const json& data) {
  // The strict handler throws on invalid UTF-8; save catches it and logs, leaving the file
  // untouched.
  std::string text = data.dump(2, ' ', false, json::error_handler_t::strict);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    // Each LF gets a CR in front of it.
    if (c == '\n') out += '\r';
    out += c;  // strings hold no raw line ends: dump escapes them
  }
  return out;
}

// Bracket depth outside strings; the parser itself copes, but copying and writing recurse.
int nesting_depth(std::string_view text) {
  // Brackets inside strings are ignored and an escaped quote does not end a string, so {"a":"[["}
  // has depth 1; only the deepest level matters.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Marks content that cannot be used as JSON, the only failure that moves the file aside.
struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  // Appends to the whole name: settings.json becomes settings.json.bad, not settings.bad.
  out += suffix;
  return out;
}

// The directory test of one candidate; an error skips it.
bool usable(const fs::path& file) {
  try {
    fs::path dir = file.parent_path();
    std::error_code ec;
    // An existing directory is judged by its own write permission; a missing one by its parent's,
    // because save creates it, so an absent ~/.h5talvanix tests the home directory. Only one level
    // is checked, and other errors make the candidate unusable.
    if (fs::is_directory(dir, ec)) return settings_file::is_writable(dir);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return false;
    fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    return settings_file::is_writable(parent);
  } catch (...) {
    return false;
  }
}

// The first usable candidate wins in the order APPDATA, home, working directory; if none is usable
// the last is still returned, and save failures are logged there.
fs::path resolve_settings_path() {
  std::vector<fs::path> candidates;
  if (auto appdata = settings_file::appdata_directory())
    candidates.push_back(*appdata / "H5Talvanix" / "settings.json");
  // A failure to find the home directory skips that candidate.
  try {
    if (auto home = settings_file::home_directory())
      candidates.push_back(*home / ".h5talvanix" / "settings.json");
  } catch (...) {
  }
  std::error_code ec;
  fs::path cwd = fs::absolute("settings.json", ec);
  candidates.push_back(ec ? fs::path("settings.json") : cwd);
  for (const auto& candidate : candidates)
    if (usable(candidate)) return candidate;
  return candidates.back();
}

}  // namespace

std::optional<std::pair<int, int>> get_int_range(std::string_view key) {
  for (const auto& r : INT_RANGES)
    if (r.key == key) return std::pair{r.minimum, r.maximum};
  return std::nullopt;
}

SettingsStore::SettingsStore(std::filesystem::path path)
    : path_(path.empty() ? resolve_settings_path() : std::move(path)), data_(DEFAULTS) {}

json SettingsStore::read_raw() {
  auto& log = logging::get_logger();
  std::error_code ec;
  // A missing file quietly means defaults; if the existence check itself errs, reading goes ahead
  // and reports the failure.
  if (!fs::exists(path_, ec) && !ec) return json::object();
  json parsed;
  try {
    std::string text = settings_file::read_all(path_);
    try {
      // A file with this leading byte sequence counts as damaged and is moved aside, even if the
      // rest would parse.
      if (text.starts_with("\xEF\xBB\xBF"))
        throw Damaged("file begins with a UTF-8 byte-order mark");
      // accept confirms the text is valid JSON, so the error thrown is a plain runtime_error, not
      // Damaged: a warning is logged and the file stays in place; invalid deep text goes on to
      // parse and its parse error.
      if (nesting_depth(text) > MAX_DEPTH && json::accept(text))
        throw std::runtime_error("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
      parsed = json::parse(text);
    } catch (const json::parse_error& e) {
      throw Damaged(e.what());
    }
  } catch (const Damaged& e) {
    log.warning("配置文件损坏，回退默认值: {}", e.what());
    // The damaged file is renamed with ".bad" and defaults are used; the next save writes a fresh
    // file.
    backup_bad_file();
    return json::object();
  } catch (const std::exception& e) {
    log.warning("读取配置文件失败，回退默认值: {}", e.what());
    return json::object();
  }
  // Valid JSON that is not an object, such as [] or 5, is ignored without being moved, and is
  // overwritten at the next save.
  if (!parsed.is_object()) {
    log.warning("配置文件根节点不是对象，已忽略: {}", settings_file::to_utf8(path_));
    return json::object();
  }
  return parsed;
}

SettingsStore::Snapshot SettingsStore::load() {
  std::lock_guard lock(lock_);
  json raw = read_raw();
  json data = json::object();
  // Unknown keys are kept as they are so that they survive a save; known keys are coerced.
  for (auto& [key, value] : raw.items()) data[key] = is_known(key) ? coerce(key, value) : value;
  for (const auto& [key, value] : DEFAULTS.items())
    if (!data.contains(key)) data[key] = value;
  if (!data.contains("schema_version")) data["schema_version"] = SCHEMA_VERSION;
  data_ = std::move(data);
  // Marks the store loaded so ensure_loaded does not read the file again.
  loaded_ = true;
  auto snapshot = known_dict();
  logging::get_logger().info("配置已加载: {} (来自 {})", format_snapshot(snapshot),
                             settings_file::to_utf8(path_));
  return snapshot;
}

void SettingsStore::backup_bad_file() {
  auto bad = with_suffix(path_, ".bad");
  try {
    settings_file::replace(path_, bad);
    logging::get_logger().warning("损坏的配置文件已备份为: {}", settings_file::to_utf8(bad));
  } catch (const std::exception& e) {
    logging::get_logger().debug("备份损坏配置失败: {}", e.what());
  }
}

SettingsStore::Snapshot SettingsStore::ensure_loaded() {
  std::lock_guard lock(lock_);
  // lock_ is held here and taken again by load and known_dict on the same thread.
  return loaded_ ? known_dict() : load();
}

SettingsStore::Snapshot SettingsStore::known_dict() const {
  std::lock_guard lock(lock_);
  // Only DEFAULTS keys appear, in DEFAULTS order; unknown keys kept in data_ are left out.
  Snapshot snapshot = Snapshot::object();
  for (const auto& [key, fallback] : DEFAULTS.items()) {
    auto it = data_.find(key);
    snapshot[key] = it != data_.end() ? *it : fallback;
  }
  return snapshot;
}

SettingsStore::Snapshot SettingsStore::get() const { return known_dict(); }

std::optional<json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(lock_);
  std::string name(key);
  if (auto it = data_.find(name); it != data_.end()) return *it;
  // Falls back to DEFAULTS; nothing is returned only for a key in neither.
  if (auto it = DEFAULTS.find(name); it != DEFAULTS.end()) return *it;
  return std::nullopt;
}

bool SettingsStore::update(const json& changes) {
  std::lock_guard lock(lock_);
  bool changed = false;
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      // Unknown keys are logged and skipped, so they are never saved through update.
      if (!is_known(key)) {
        logging::get_logger().debug("忽略未知配置键: {}", key);
        continue;
      }
      json coerced = coerce(key, value);
      // Only a coerced value that differs counts: sending "DARK" while "dark" is stored changes
      // nothing, so there is no save and no notification.
      if (auto it = data_.find(key); it == data_.end() || *it != coerced) {
        data_[key] = std::move(coerced);
        changed = true;
      }
    }
  }
  if (changed) {
    if (auto it = data_.find("schema_version"); it == data_.end() || it->is_null())
      data_["schema_version"] = SCHEMA_VERSION;
    // Saving, logging and notifying all happen while lock_ is held, so listeners reading the store
    // do so on this thread under the same lock.
    save();
    auto snapshot = known_dict();
    logging::get_logger().info("配置已更新: {}", format_snapshot(snapshot));
    notify(snapshot);
  }
  return changed;
}

bool SettingsStore::set(std::string_view key, json value) {
  json changes = json::object();
  // Wraps a single key as a one-entry update, with the same coercion, save and notification.
  changes[std::string(key)] = std::move(value);
  return update(changes);
}

void SettingsStore::save() {
  try {
    fs::path dir = path_.parent_path();
    // The directory is created first; the temporary file is written and flushed completely before
    // being renamed over the settings file, so a crash leaves either the old or the new file
    // whole.
    if (!dir.empty()) fs::create_directories(dir);
    auto tmp = with_suffix(path_, ".tmp");
    settings_file::write_durably(tmp, to_file_text(data_));
    settings_file::replace(tmp, path_);
    // "." stands for the working directory when the path has no directory part.
    settings_file::sync_directory(dir.empty() ? fs::path(".") : dir);
  } catch (const std::exception& e) {
    // On failure data_ keeps the new values, which then live only in memory.
    logging::get_logger().warning("保存配置失败（将在内存中保留当前值）: {}", e.what());
  }
}

void SettingsStore::notify(const Snapshot& snapshot) {
  std::vector<ListenerHandle> pass;
  {
    std::lock_guard lock(listeners_mutex_);
    // Callbacks run on this copy without holding listeners_mutex_; a listener added meanwhile
    // takes part from the next notification on.
    pass = listeners_;
  }
  for (const auto& listener : pass) {
    try {
      (*listener)(snapshot);
    } catch (const std::exception& e) {
      logging::get_logger().debug("配置变更回调执行失败: {}", e.what());
    } catch (...) {
      logging::get_logger().debug("配置变更回调执行失败: {}", "unknown exception");
    }
  }
}

void SettingsStore::apply_to_config() {
  std::lock_guard lock(lock_);
  try {
    // get() takes lock_ again and falls back to DEFAULTS for these keys; a value of the wrong type
    // makes get<> throw, caught below, and any config values set before it stay set.
    auto value = [&](const char* key) { return *get(key); };
    config::THEME_MODE.set(value("theme_mode").get<std::string>());
    config::CUSTOM_CURSOR_MODE.set(value("custom_cursor_mode").get<std::string>());
    config::CUSTOM_CURSOR_SIZE.set(value("custom_cursor_size").get<int>());
    logging::get_logger().info("配置已应用到运行时 (config)");
  } catch (const std::exception& e) {
    logging::get_logger().error("应用配置到 config 失败: {}", e.what());
  }
}

SettingsStore::ListenerHandle SettingsStore::add_listener(Listener callback) {
  // An empty function registers nothing and returns a null handle.
  if (!callback) return nullptr;
  auto handle = std::make_shared<const Listener>(std::move(callback));
  add_listener(handle);
  return handle;
}

void SettingsStore::add_listener(ListenerHandle callback) {
  if (!callback || !*callback) return;
  std::lock_guard lock(listeners_mutex_);
  // Duplicates are detected by pointer identity: the same handle is stored once, but the same
  // function wrapped twice gets two entries.
  if (std::find(listeners_.begin(), listeners_.end(), callback) == listeners_.end())
    listeners_.push_back(std::move(callback));
}

SettingsStore& get_settings_store() {
  // A function-local static, built on the first call with the resolved path; C++ makes that
  // initialisation happen once even with concurrent callers.
  static SettingsStore store;
  return store;
}

}  // namespace talvanix
