// Settings store: coercion, loading every kind of file, the written format, changes and paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "config.h"
#include "log_capture.h"
#include "settings_file.h"
#include "test_settings_store_fixture.h"

using namespace talvanix;
using namespace talvanix::testing;

namespace {

// The store writes its file with CRLF line ends, so expected file bodies are built with this
// separator.
const std::string CRLF = "\r\n";

// Joins the parts with CRLF between them and none after the last, because the written file ends at
// the closing brace with no final line break.
std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : CRLF) + p;
  return out;
}

// The three known keys at their default values, in default order. This is what load and known_dict
// return when no usable file was read.
json defaults_snapshot() {
  return json{{"theme_mode", "auto"}, {"custom_cursor_mode", "auto"}, {"custom_cursor_size", 22}};
}

// One coercion check: the raw value given to set and the value get must return afterwards.
struct CoerceCase {
  const char* key;
  json value;
  json expected;
};

}  // namespace

// Each case first sets a third value, so a fallback to the previous value would show.
TEST_F(SettingsStoreTest, CoercionTable) {
  // The non-finite values are passed as JSON numbers, separately from the "nan" and "inf" strings,
  // so both input kinds are covered.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CoerceCase> cases = {
      {"theme_mode", " Dark ", "dark"},
      {"theme_mode", "LIGHT", "light"},
      {"theme_mode", "\t\ndark\r\n", "dark"},
      {"theme_mode", "\u00a0light\u3000", "light"},
      {"theme_mode", "DAR\u212a", "dark"},  // KELVIN SIGN lower-cases to k
      {"theme_mode", "ON", "auto"},
      {"theme_mode", "purple", "auto"},
      {"theme_mode", "da rk", "auto"},
      {"theme_mode", "", "auto"},
      {"theme_mode", 1, "auto"},
      {"theme_mode", true, "auto"},
      {"theme_mode", nullptr, "auto"},
      {"theme_mode", json::array({"dark"}), "auto"},
      {"theme_mode", json::object({{"dark", 1}}), "auto"},
      {"custom_cursor_mode", "ON", "on"},
      {"custom_cursor_mode", " Off ", "off"},
      {"custom_cursor_mode", "dark", "auto"},
      {"custom_cursor_mode", false, "auto"},
      {"custom_cursor_mode", 0, "auto"},
      {"custom_cursor_mode", nullptr, "auto"},
      {"custom_cursor_mode", json::array(), "auto"},
      {"custom_cursor_mode", json::object(), "auto"},
      {"custom_cursor_size", 30.6, 31},
      {"custom_cursor_size", "30.6", 31},
      {"custom_cursor_size", " 30.6\n", 31},
      {"custom_cursor_size", 22.5, 22},
      {"custom_cursor_size", 23.5, 24},
      {"custom_cursor_size", "23.5", 24},
      {"custom_cursor_size", 12.5, 12},
      {"custom_cursor_size", 47.5, 48},
      {"custom_cursor_size", 30, 30},
      {"custom_cursor_size", "+30", 30},
      {"custom_cursor_size", "3e1", 30},
      {"custom_cursor_size", ".25e2", 25},
      {"custom_cursor_size", "25.", 25},
      {"custom_cursor_size", 5, 12},
      {"custom_cursor_size", -30, 12},
      {"custom_cursor_size", 100, 48},
      {"custom_cursor_size", "1e1", 12},
      {"custom_cursor_size", "1e-999", 12},
      {"custom_cursor_size", std::numeric_limits<std::uint64_t>::max(), 48},
      {"custom_cursor_size", std::numeric_limits<std::int64_t>::min(), 12},
      {"custom_cursor_size", 1e300, 48},
      {"custom_cursor_size", true, 12},
      {"custom_cursor_size", false, 12},
      {"custom_cursor_size", "1e999", 22},
      {"custom_cursor_size", "nan", 22},
      {"custom_cursor_size", "inf", 22},
      {"custom_cursor_size", "-Infinity", 22},
      {"custom_cursor_size", nan, 22},
      {"custom_cursor_size", inf, 22},
      {"custom_cursor_size", -inf, 22},
      {"custom_cursor_size", "abc", 22},
      {"custom_cursor_size", "big", 22},
      {"custom_cursor_size", "", 22},
      {"custom_cursor_size", "30px", 22},
      {"custom_cursor_size", "0x1e", 22},
      {"custom_cursor_size", "1e", 22},
      {"custom_cursor_size", ".", 22},
      {"custom_cursor_size", "3 0", 22},
      {"custom_cursor_size", nullptr, 22},
      {"custom_cursor_size", json::array(), 22},
      {"custom_cursor_size", json::array({30}), 22},
      {"custom_cursor_size", json::object(), 22},
  };
  SettingsStore store(settings_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.value.dump());
    // For numeric expectations the primer is 40, which no case expects. For text the primer is the
    // non-default choice other than the expected one. For example, expected "dark" gives the pair
    // (light, dark); "dark" is not the first, so the primer is "light". Expected "auto" likewise
    // primes "light".
    json primer = 40;
    if (!c.expected.is_number()) {
      auto others =
          std::string(c.key) == "theme_mode" ? std::pair{"light", "dark"} : std::pair{"on", "off"};
      primer = c.expected == others.first ? others.second : others.first;
    }
    store.set(c.key, primer);
    ASSERT_EQ(*store.get(c.key), primer);
    // set returns true because the coerced value always differs from the primer. The table shows
    // the rules: half-way sizes round to even (22.5 to 22, 23.5 to 24), results clamp to 12..48,
    // booleans count as 0 or 1 and clamp to 12, and unparseable or non-finite input gives the
    // default 22.
    EXPECT_TRUE(store.set(c.key, c.value));
    EXPECT_EQ(*store.get(c.key), c.expected);
  }
}

// The file's text values need coercion, and it holds an unknown key. The snapshot from load lists
// only the known keys, and the unknown one stays readable through get.
TEST_F(SettingsStoreTest, LoadCoercesKeepsUnknownKeysAndOrdersData) {
  write_bytes(settings_path(),
              R"({"theme_mode": "DARK", "custom_cursor_size": "30.6", "extra": [1, {"a": "é"}]})");
  SettingsStore store(settings_path());
  LogCapture capture;
  auto snapshot = store.load();
  EXPECT_EQ(
      snapshot,
      (json{{"theme_mode", "dark"}, {"custom_cursor_mode", "auto"}, {"custom_cursor_size", 31}}));
  // The INFO line shows the coerced snapshot in a quoted key-value form, followed by the path it
  // was read from.
  EXPECT_EQ(
      capture.messages(),
      std::vector<std::string>{"INFO - 配置已加载: {'theme_mode': 'dark', 'custom_cursor_mode': "
                               "'auto', 'custom_cursor_size': 31} (来自 " +
                               settings_path().string() + ")"});
  EXPECT_EQ(*store.get("extra"), json::parse(R"([1, {"a": "é"}])"));
  // schema_version reads as 1 after loading a file that had none.
  EXPECT_EQ(*store.get("schema_version"), 1);
  EXPECT_EQ(store.get("nope"), std::nullopt);

  // The change triggers a save. Keys keep the order in which they were read, then come known keys
  // the file lacked, then schema_version. Values are indented two spaces per level and non-ASCII
  // text is written as is.
  ASSERT_TRUE(store.set("custom_cursor_mode", "off"));
  EXPECT_EQ(read_bytes(settings_path()), lines({
                                             "{",
                                             R"(  "theme_mode": "dark",)",
                                             R"(  "custom_cursor_size": 31,)",
                                             R"(  "extra": [)",
                                             "    1,",
                                             "    {",
                                             R"(      "a": "é")",
                                             "    }",
                                             "  ],",
                                             R"(  "custom_cursor_mode": "off",)",
                                             R"(  "schema_version": 1)",
                                             "}",
                                         }));
}

// One load scenario. warning is the prefix the first WARNING line must start with. moved_to_bad
// means the damaged file must end up at settings.json.bad.
struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  bool directory_at_path = false;
  const char* warning = nullptr;  // expected WARNING prefix, if any
  bool moved_to_bad = false;
  bool bad_unmovable = false;  // settings.json.bad is a folder that cannot be replaced
};

// Every scenario must return the defaults, leave schema_version at 1 and end with the INFO load
// line. Only text that fails to parse is moved aside. Read failures, deep but closed nesting and
// oversized numbers leave the file in place, and a non-object root is only reported.
TEST_F(SettingsStoreTest, LoadTable) {
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt},
      {"invalid json", std::string("{\"theme_mode\": \"dark\""), false,
       "配置文件损坏，回退默认值: ", true},
      {"empty", std::string(), false, "配置文件损坏，回退默认值: ", true},
      {"byte-order mark", std::string("\xEF\xBB\xBF{\"theme_mode\": \"dark\"}"), false,
       "配置文件损坏，回退默认值: ", true},
      {"invalid utf-8", std::string("{\"theme_mode\": \"d\xff\"}"), false,
       "配置文件损坏，回退默认值: ", true},
      {"trailing text", std::string("{} {}"), false, "配置文件损坏，回退默认值: ", true},
      {"backup fails", std::string("{"), false, "配置文件损坏，回退默认值: ", false, true},
      {"array root", std::string("[1, 2]"), false, "配置文件根节点不是对象，已忽略: "},
      {"string root", std::string("\"dark\""), false, "配置文件根节点不是对象，已忽略: "},
      {"directory at path", std::nullopt, true, "读取配置文件失败，回退默认值: "},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), false,
       "读取配置文件失败，回退默认值: "},
      {"nested too deep, unclosed", std::string(100000, '['), false,
       "配置文件损坏，回退默认值: ", true},
      {"number too large", std::string("{\"x\": 1") + std::string(400, '0') + "}", false,
       "读取配置文件失败，回退默认值: "},
      {"bad values",
       std::string(R"({"theme_mode": 5, "custom_cursor_mode": null, "custom_cursor_size": "x"})")},
  };
  // DEBUG is enabled so the failed-backup DEBUG line can be checked.
  logging::get_logger().set_level(logging::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsStore store(settings_path());
    ASSERT_TRUE(store.set("theme_mode", "light"));  // a value in memory that load must drop
    // Removing the whole parent folder clears the file the set above just wrote and any .bad file
    // left by the previous case, so each case starts with nothing on disk.
    fs::remove_all(settings_path().parent_path());
    const auto bad = fs::path(settings_path()).concat(".bad");
    if (c.content) write_bytes(settings_path(), *c.content);
    if (c.directory_at_path) fs::create_directories(settings_path());
    // A non-empty folder at the .bad path stops the move. Otherwise a stale .bad file is
    // pre-written so the case can show that the move replaces it.
    if (c.bad_unmovable)
      fs::create_directories(bad / "inside");
    else if (c.moved_to_bad)
      write_bytes(bad, "older damaged file");

    LogCapture capture;
    EXPECT_EQ(store.load(), defaults_snapshot());
    EXPECT_EQ(*store.get("schema_version"), 1);
    auto messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("INFO - 配置已加载: ")) << messages.back();

    std::vector<std::string> warnings;
    // substr(10) strips the ten characters of "WARNING - ", leaving only the message.
    for (const auto& m : messages)
      if (m.starts_with("WARNING - ")) warnings.push_back(m.substr(10));
    if (!c.warning) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_FALSE(warnings.empty());
      EXPECT_TRUE(warnings.front().starts_with(c.warning)) << warnings.front();
    }
    // For a non-object root the whole warning is fixed: the prefix followed by the file path, with
    // no error text after it.
    if (std::string(c.warning ? c.warning : "").starts_with("配置文件根节点")) {
      EXPECT_EQ(warnings.front(), "配置文件根节点不是对象，已忽略: " + settings_path().string());
    }

    // A moved file produces two warnings: the load failure, then one naming the backup path. The
    // backup's bytes equal the original content.
    if (c.moved_to_bad) {
      EXPECT_FALSE(fs::exists(settings_path()));
      EXPECT_EQ(read_bytes(bad), *c.content);
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[1], "损坏的配置文件已备份为: " + bad.string());
    } else if (c.bad_unmovable) {
      EXPECT_EQ(read_bytes(settings_path()), *c.content);
      EXPECT_TRUE(capture.contains("DEBUG - 备份损坏配置失败: "));
    } else if (c.content) {
      EXPECT_EQ(read_bytes(settings_path()), *c.content) << "load never writes the file";
    } else if (c.directory_at_path) {
      EXPECT_TRUE(fs::is_directory(settings_path()));
    } else {
      EXPECT_FALSE(fs::exists(settings_path().parent_path()))
          << "nothing is written before a change";
    }
  }
}

// The file is made unreadable through permission bits. Loading must fall back to defaults with the
// read-failure warning and must neither move nor change the file.
TEST_F(SettingsStoreTest, UnreadableFileKeepsItInPlace) {
#ifndef _WIN32
  if (::geteuid() == 0)
    GTEST_SKIP() << "permission bits do not stop root; a folder at the path covers this";
  write_bytes(settings_path(), R"({"theme_mode": "dark"})");
  fs::permissions(settings_path(), fs::perms::none);
  SettingsStore store(settings_path());
  LogCapture capture;
  EXPECT_EQ(store.load(), defaults_snapshot());
  EXPECT_TRUE(capture.contains("WARNING - 读取配置文件失败，回退默认值: "));
  // Permissions are restored first, so the file can be read back here and removed with the test
  // folder.
  fs::permissions(settings_path(), fs::perms::owner_all);
  EXPECT_EQ(read_bytes(settings_path()), R"({"theme_mode": "dark"})");
#else
  GTEST_SKIP();
#endif
}

// A 1.5 million element array sits between the known keys. Load must parse all of it and still
// pick up the keys on both sides.
TEST_F(SettingsStoreTest, HugeFileLoads) {
  std::string big = "[";
  for (int i = 0; i < 1'500'000; ++i) big += (i ? "," : "") + std::to_string(i % 10);
  big += "]";
  write_bytes(settings_path(),
              R"({"custom_cursor_size": 40, "history": )" + big + R"(, "theme_mode": "dark"})");
  SettingsStore store(settings_path());
  EXPECT_EQ(store.load()["theme_mode"], "dark");
  EXPECT_EQ(*store.get("custom_cursor_size"), 40);
  EXPECT_EQ(store.get("history")->size(), 1'500'000u);
}

// A schema_version read from the file is kept and written back in place, here 7.
TEST_F(SettingsStoreTest, SchemaVersionIsKeptAsRead) {
  SettingsStore store(settings_path());
  write_bytes(settings_path(), R"({"schema_version": 7, "theme_mode": "dark"})");
  store.load();
  ASSERT_TRUE(store.set("theme_mode", "light"));
  EXPECT_EQ(read_bytes(settings_path()),
            lines({"{", R"(  "schema_version": 7,)", R"(  "theme_mode": "light",)",
                   R"(  "custom_cursor_mode": "auto",)", R"(  "custom_cursor_size": 22)", "}"}));

  // A null schema_version is held in memory as read. The next change replaces it with 1, in the
  // same position in the file.
  write_bytes(settings_path(), R"({"theme_mode": "dark", "schema_version": null})");
  store.load();
  EXPECT_EQ(*store.get("schema_version"), nullptr);
  ASSERT_TRUE(store.set("theme_mode", "light"));
  EXPECT_EQ(*store.get("schema_version"), 1);
  EXPECT_EQ(read_bytes(settings_path()),
            lines({"{", R"(  "theme_mode": "light",)", R"(  "schema_version": 1,)",
                   R"(  "custom_cursor_mode": "auto",)", R"(  "custom_cursor_size": 22)", "}"}));
}

// A default-constructed store resolves to the fixture's settings path. The first change writes the
// file, and setting the theme back to auto leaves exactly the default content, byte for byte.
TEST_F(SettingsStoreTest, FirstChangeWritesTheExampleByteForByte) {
  SettingsStore store;
  ASSERT_EQ(store.path(), settings_path());
  EXPECT_EQ(store.known_dict(), defaults_snapshot());
  EXPECT_EQ(store.get("schema_version"), std::nullopt) << "a new store holds no schema_version";
  ASSERT_TRUE(store.set("theme_mode", "dark"));
  ASSERT_TRUE(store.set("theme_mode", "auto"));
  EXPECT_EQ(read_bytes(settings_path()),
            "{\r\n  \"theme_mode\": \"auto\",\r\n  \"custom_cursor_mode\": \"auto\",\r\n"
            "  \"custom_cursor_size\": 22,\r\n  \"schema_version\": 1\r\n}");
  // The save leaves no .tmp file beside the settings file.
  EXPECT_FALSE(fs::exists(fs::path(settings_path()).concat(".tmp")));
}

// Unknown values are written back in the store's own format. Empty containers stay on one line,
// -0.0 keeps its sign, 1e100 becomes 1e+100, non-ASCII text and the 0x7f byte are written raw, and
// quotes, backslashes, tab, newline and U+0001 stay escaped.
TEST_F(SettingsStoreTest, UnknownValuesAreWrittenInTheFileFormat) {
  write_bytes(
      settings_path(),
      "{\"x\": {\"empty_list\": [], \"empty_map\": {}, \"list\": [1.5, -0.0, 1e100, true, null, "
      "[[]], \"é€😀 \\\"q\\\" \\\\ \\u0001\\t\\n\\u007f\"]}, \"theme_mode\": \"dark\"}");
  SettingsStore store(settings_path());
  store.load();
  ASSERT_TRUE(store.set("theme_mode", "light"));
  EXPECT_EQ(read_bytes(settings_path()), lines({"{",
                                                R"(  "x": {)",
                                                R"(    "empty_list": [],)",
                                                R"(    "empty_map": {},)",
                                                R"(    "list": [)",
                                                "      1.5,",
                                                "      -0.0,",
                                                "      1e+100,",
                                                "      true,",
                                                "      null,",
                                                "      [",
                                                "        []",
                                                "      ],",
                                                "      \"é€😀 \\\"q\\\" \\\\ \\u0001\\t\\n\x7f\"",
                                                "    ]",
                                                "  },",
                                                R"(  "theme_mode": "light",)",
                                                R"(  "custom_cursor_mode": "auto",)",
                                                R"(  "custom_cursor_size": 22,)",
                                                R"(  "schema_version": 1)",
                                                "}"}));
}

// set and update return true only when a coerced value actually changes. Each such change calls
// every listener once and saves the file.
TEST_F(SettingsStoreTest, UpdateReportsOnlyRealChanges) {
  SettingsStore store(settings_path());
  int calls = 0;
  store.add_listener([&](const json&) { ++calls; });
  logging::get_logger().set_level(logging::Level::debug);
  LogCapture capture;

  EXPECT_TRUE(store.set("theme_mode", "  Light "));
  EXPECT_EQ(capture.messages().back(),
            "INFO - 配置已更新: {'theme_mode': 'light', 'custom_cursor_mode': 'auto', "
            "'custom_cursor_size': 22}");
  // Removing the file lets the checks below show that a call which changes nothing writes nothing.
  fs::remove(settings_path());
  EXPECT_FALSE(store.set("theme_mode", "  Light "));
  // 22.4 rounds to 22, the current size, and "LIGHT" coerces to the current theme, so nothing
  // changes.
  EXPECT_FALSE(store.update(json{{"theme_mode", "LIGHT"}, {"custom_cursor_size", 22.4}}));
  EXPECT_FALSE(fs::exists(settings_path())) << "an unchanged value writes nothing";
  EXPECT_EQ(calls, 1);

  capture.clear();
  // Unknown keys and schema_version are skipped with one DEBUG line each, in the order given. A
  // null update changes nothing and logs nothing.
  EXPECT_FALSE(store.update(json{{"volume", 3}, {"schema_version", 9}}));
  EXPECT_FALSE(store.update(nullptr));
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(store.get("volume"), std::nullopt);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"DEBUG - 忽略未知配置键: volume",
                                      "DEBUG - 忽略未知配置键: schema_version"}));

  ASSERT_TRUE(store.set("custom_cursor_size", 30));
  // "abc" cannot be parsed, so the size falls back to the default 22. That differs from 30, so it
  // counts as a change.
  EXPECT_TRUE(store.set("custom_cursor_size", "abc"));
  EXPECT_EQ(*store.get("custom_cursor_size"), 22);
  // The unknown key is ignored and "ON" becomes "on", a change. Listener calls are counted as 1
  // from the first set, plus 30, plus the fallback to 22, plus this update, for 4 in all.
  EXPECT_TRUE(store.update(json{{"volume", 3}, {"custom_cursor_mode", "ON"}}));
  EXPECT_EQ(calls, 4);
}

// Constructing a store reads nothing. A change made before any load therefore saves the defaults
// plus that change, replacing the file and dropping its other keys and values.
TEST_F(SettingsStoreTest, ChangeBeforeLoadReplacesTheFile) {
  write_bytes(settings_path(), R"({"extra": 1, "custom_cursor_size": 40, "theme_mode": "dark"})");
  SettingsStore store(settings_path());
  EXPECT_EQ(store.known_dict(), defaults_snapshot()) << "construction reads nothing";
  ASSERT_TRUE(store.set("custom_cursor_mode", "on"));
  EXPECT_EQ(json::parse(read_bytes(settings_path())), (json{{"theme_mode", "auto"},
                                                            {"custom_cursor_mode", "on"},
                                                            {"custom_cursor_size", 22},
                                                            {"schema_version", 1}}));
  // The first ensure_loaded reads the file, which now holds what set wrote. Later calls return the
  // values already in memory, even after the file changes.
  EXPECT_EQ(store.ensure_loaded()["custom_cursor_mode"], "on")
      << "first ensure_loaded reads the file";
  write_bytes(settings_path(), R"({"custom_cursor_mode": "off"})");
  EXPECT_EQ(store.ensure_loaded()["custom_cursor_mode"], "on") << "later calls do not";
}

struct UnwritableCase {
  const char* name;
  bool parent_is_file;  // else settings.json.tmp is a folder, and an old settings.json exists
};

// A failed save is only a warning. set still returns true, listeners see the new value, get
// returns it, and whatever was already on disk is left as it was.
TEST_F(SettingsStoreTest, UnwritableDestinationKeepsValuesInMemory) {
  for (auto c :
       {UnwritableCase{"parent is a file", true}, UnwritableCase{"tmp is a folder", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir() / "case");
    fs::path path = dir() / "case" / "settings.json";
    const std::string old = R"({"theme_mode": "dark"})";
    if (c.parent_is_file) {
      write_bytes(dir() / "case", "a file");
      path = dir() / "case" / "sub" / "settings.json";
    } else {
      write_bytes(path, old);
      fs::create_directories(fs::path(path).concat(".tmp") / "inside");
    }
    SettingsStore store(path);
    store.load();
    std::vector<json> seen;
    store.add_listener([&](const json& s) { seen.push_back(s); });
    LogCapture capture;
    EXPECT_TRUE(store.set("theme_mode", "light"));
    EXPECT_TRUE(capture.contains("WARNING - 保存配置失败（将在内存中保留当前值）: "));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["theme_mode"], "light");
    EXPECT_EQ(*store.get("theme_mode"), "light");
    if (c.parent_is_file) {
      EXPECT_EQ(read_bytes(dir() / "case"), "a file");
    } else {
      EXPECT_EQ(read_bytes(path), old);
    }
  }
}

// apply_to_config copies the store's three known values into the config globals and logs one INFO
// line.
TEST_F(SettingsStoreTest, ApplyToConfigCopiesTheThreeValues) {
  write_bytes(settings_path(),
              R"({"theme_mode": "dark", "custom_cursor_mode": "off", "custom_cursor_size": 30})");
  SettingsStore store(settings_path());
  store.load();
  LogCapture capture;
  store.apply_to_config();
  EXPECT_EQ(config::THEME_MODE.get(), "dark");
  EXPECT_EQ(config::CUSTOM_CURSOR_MODE.get(), "off");
  EXPECT_EQ(config::CUSTOM_CURSOR_SIZE.get(), 30);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"INFO - 配置已应用到运行时 (config)"});
  // A store that was never loaded applies its defaults, which overwrite the values copied just
  // before.
  SettingsStore fresh(dir() / "other" / "settings.json");
  fresh.apply_to_config();
  EXPECT_EQ(config::THEME_MODE.get(), "auto");
  EXPECT_EQ(config::CUSTOM_CURSOR_MODE.get(), "auto");
  EXPECT_EQ(config::CUSTOM_CURSOR_SIZE.get(), 22);
}

TEST_F(SettingsStoreTest, PathResolution) {
  // APPDATA set, H5Talvanix missing: chosen because APPDATA itself is writable; made at first save.
  {
    SettingsStore store;
    EXPECT_EQ(store.path(), dir() / "H5Talvanix" / "settings.json");
    EXPECT_FALSE(fs::exists(dir() / "H5Talvanix"));
    ASSERT_TRUE(store.set("theme_mode", "dark"));
    EXPECT_TRUE(fs::is_regular_file(dir() / "H5Talvanix" / "settings.json"));
  }
  // On POSIX the home folder must match the password entry for the effective user.
  auto home = settings_file::home_directory();
#ifndef _WIN32
  ASSERT_TRUE(home);
  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*home, fs::path(pw->pw_dir));
#endif
  // The home candidate: APPDATA unset, empty, or naming a folder whose parent is missing.
  // These stores are never changed, so nothing touches the real profile.
  for (std::optional<std::string> appdata :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>((dir() / "missing" / "deeper").string())}) {
    SCOPED_TRACE(appdata ? "APPDATA=" + *appdata : "APPDATA unset");
    set_env("APPDATA", appdata);
    SettingsStore store;
    // The expected path mirrors the fallback rule. The .h5talvanix folder under home is used when
    // that folder, or home itself if the folder is missing, is writable. Otherwise the path is
    // settings.json made absolute against the working folder.
    if (home && settings_file::is_writable(
                    fs::is_directory(*home / ".h5talvanix") ? *home / ".h5talvanix" : *home)) {
      EXPECT_EQ(store.path(), *home / ".h5talvanix" / "settings.json");
    } else {
      EXPECT_EQ(store.path(), fs::absolute("settings.json"));
    }
  }
  // Resolving a path creates no folders, even for a candidate that was rejected.
  EXPECT_FALSE(fs::exists(dir() / "missing"));
  // An explicit path is kept exactly as given, and a relative path stays relative.
  EXPECT_EQ(SettingsStore("explicit.json").path(), fs::path("explicit.json"));
}

TEST_F(SettingsStoreTest, IntRanges) {
  // Only custom_cursor_size has an integer range, 12 to 48. Other keys, known or not, give
  // nullopt.
  EXPECT_EQ(get_int_range("custom_cursor_size"), (std::pair{12, 48}));
  EXPECT_EQ(get_int_range("theme_mode"), std::nullopt);
  EXPECT_EQ(get_int_range("nope"), std::nullopt);
  // DEFAULTS keeps its keys in insertion order, and the written file follows that order for keys
  // it has to add.
  EXPECT_EQ(DEFAULTS.dump(),
            R"({"theme_mode":"auto","custom_cursor_mode":"auto","custom_cursor_size":22})");
  EXPECT_EQ(SCHEMA_VERSION, 1);
}

// The only use of the accessor in the tests: APPDATA already names a temporary folder.
TEST_F(SettingsStoreTest, AccessorCreatesOneUnloadedStore) {
  write_bytes(settings_path(), R"({"theme_mode": "dark"})");
  // Every call returns the same store. It already has its path, but it has not read the file, so
  // get still returns the default theme.
  SettingsStore& store = get_settings_store();
  EXPECT_EQ(&store, &get_settings_store());
  EXPECT_EQ(store.path(), settings_path());
  EXPECT_EQ(*store.get("theme_mode"), "auto") << "created, not loaded";
}
