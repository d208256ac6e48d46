// The web server's helpers: page template, static file resolution and answers, address probe,
// noise filter.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "logging.h"
#include "server/local_ip.h"
#include "server/log_filters.h"
#include "server/page_template.h"
#include "server/static_files.h"

using namespace talvanix;
using namespace talvanix::server;
namespace fs = std::filesystem;

TEST(PageTemplate, NamedValuesAreEscapedAndEverythingElseKept) {
  // The "evil" value holds <, >, ", & and ', so its expected output shows how each one is
  // rewritten.
  const TemplateValues values{{"version", "1.1.0"}, {"evil", "<b>\"&'</b>"}};
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"v{{ version }}", "v1.1.0"},
      {"{{version}}|{{  version\t}}", "1.1.0|1.1.0"},
      {"{{ evil }}", "&lt;b&gt;&#34;&amp;&#39;&lt;/b&gt;"},
      {"[{{ missing }}]", "[]"},
      {"{{ version | upper }} {{ 1x }}", "{{ version | upper }} {{ 1x }}"},
      {"open {{ version", "open {{ version"},
      {"}} {{ version }}{{", "}} 1.1.0{{"},
      {"中文 {{ version }} 页面", "中文 1.1.0 页面"},
      {"", ""},
  };
  // The source is streamed after a failure so the failing case names itself in the output.
  for (const auto& c : cases) EXPECT_EQ(render_template(c.source, values), c.expected) << c.source;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("talvanix-static-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same process id that never reached TearDown.
    fs::remove_all(base_);
    root_ = base_ / "static";
    fs::create_directories(root_ / "js");
    write(root_ / "js" / "app.js", "console.log(1);");
    write(root_ / "css.min.CSS", "a{}");
    write(root_ / "odd name.txt", "spaced");
    write(base_ / "secret.txt", "outside");
    // A name that looks ordinary but leads out of the served folder; resolving it must still be
    // refused.
    fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // Builds a GET request carrying only the given header pairs; the conditional tests pass names in
  // lower case.
  static sio::HttpRequest request(std::vector<std::pair<std::string, std::string>> headers = {}) {
    sio::HttpRequest r;
    r.method = "GET";
    r.headers = std::move(headers);
    return r;
  }
  fs::path base_, root_;
};

// Percent escapes of ordinary characters are decoded before lookup, e.g. %20 gives a space and %6A
// gives 'j'.
TEST_F(StaticFiles, OnlyPlainPathsInsideTheFolderResolve) {
  EXPECT_EQ(resolve_static_path(root_, "js/app.js"), fs::canonical(root_ / "js" / "app.js"));
  EXPECT_EQ(resolve_static_path(root_, "odd%20name.txt"), fs::canonical(root_ / "odd name.txt"));
  EXPECT_EQ(resolve_static_path(root_, "%6As/app.js"), fs::canonical(root_ / "js" / "app.js"));
  // Each entry must give an empty result: parent segments raw or escaped in either case, slashes
  // or backslashes hidden in a segment, absolute or doubled slashes, "." and empty segments, raw
  // or escaped NUL, a folder, a missing file, the link that leaves the folder, broken escapes and
  // a drive-letter path. The NUL entry is built with an explicit length of 11 so the string keeps
  // the byte instead of ending at it.
  const std::string refused[] = {
      "../secret.txt",
      "js/../../secret.txt",
      "%2e%2e/secret.txt",
      "%2E%2E/secret.txt",
      "js%2fapp.js",
      "js%2Fapp.js",
      "js\\app.js",
      "js%5capp.js",
      "..\\secret.txt",
      "/etc/passwd",
      "//etc/passwd",
      "js//app.js",
      "./js/app.js",
      "js/./app.js",
      "js/app.js%00",
      std::string("js/app.js\0x", 11),
      "js",
      "",
      "missing.js",
      "link.txt",
      "%",
      "%4",
      "%zz",
      "C:/secret.txt",
  };
  for (const auto& path : refused) EXPECT_FALSE(resolve_static_path(root_, path)) << path;
}

TEST_F(StaticFiles, AnswersCarryTypeAndValidators) {
  auto ok = serve_static(root_, "js/app.js", request());
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "console.log(1);");
  // Returns the first header whose name matches exactly, or an empty string when none does.
  auto header = [](const sio::HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(header(ok, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(ok, "Cache-Control"), "no-cache");
  // The validators are kept so they can be sent back as conditional request headers below.
  auto etag = header(ok, "ETag");
  auto last_modified = header(ok, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  // Last-Modified must be in HTTP-date form, which ends in " GMT".
  EXPECT_TRUE(last_modified.ends_with(" GMT")) << last_modified;

  // A matching tag gives 304 with an empty body.
  auto by_etag = serve_static(root_, "js/app.js", request({{"if-none-match", etag}}));
  EXPECT_EQ(by_etag.status, 304);
  EXPECT_TRUE(by_etag.body.empty());
  // The date alone, with no tag sent, also gives 304.
  EXPECT_EQ(
      serve_static(root_, "js/app.js", request({{"if-modified-since", last_modified}})).status,
      304);
  // A stale tag wins over a matching date.
  EXPECT_EQ(
      serve_static(root_, "js/app.js",
                   request({{"if-none-match", "\"old\""}, {"if-modified-since", last_modified}}))
          .status,
      200);
  // A path outside the folder and the escaping link both answer 404, the same as a missing file.
  EXPECT_EQ(serve_static(root_, "../secret.txt", request()).status, 404);
  EXPECT_EQ(serve_static(root_, "link.txt", request()).status, 404);
}

// Only the last extension counts: "x.js.map" is a map file and "socket.io.min.js" is script; an
// unknown extension or none falls back to application/octet-stream.
TEST(ContentTypes, ByExtensionCaseInsensitively) {
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"socket.io.min.js", "text/javascript; charset=utf-8"},
      {"x.js.map", "application/json"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"s.png", "image/png"},
      {"i.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"blob.bin", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

TEST(LocalIp, FailuresGiveLoopbackAndSuccessIsDottedIpv4) {
  EXPECT_EQ(probe_local_ip("not-an-address", 80), "127.0.0.1");
  EXPECT_EQ(probe_local_ip("", 80), "127.0.0.1");
  EXPECT_EQ(probe_local_ip("127.0.0.1", 80), "127.0.0.1");
  // Whatever route this machine has (or none), the answer is one IPv4 address.
  in_addr parsed{};
  // inet_pton returns 1 only when the whole string is one dotted IPv4 address.
  EXPECT_EQ(inet_pton(AF_INET, get_local_ip().c_str(), &parsed), 1);
}

TEST(ServerNoiseFilter, DropsOnlyMessagesCarryingTheMarker) {
  ServerNoiseFilter filter;
  // The marker comes from the filter's own list, so this test does not repeat its text.
  const auto& marker = ServerNoiseFilter::noise_markers().at(0);
  auto record = [](std::string message) {
    return logging::LogRecord{"http", logging::Level::error, std::move(message)};
  };
  // filter returns false to drop a record and true to keep it.
  EXPECT_FALSE(filter.filter(record(marker)));
  // The marker anywhere inside a multi-line message is enough to drop it.
  EXPECT_FALSE(filter.filter(record("Error on request:\nAssertionError: " + marker + "\n...")));
  EXPECT_TRUE(filter.filter(record("Error on request: connection reset")));
  EXPECT_TRUE(filter.filter(record("")));
  // A marker missing its last character is kept, so the whole marker must be present.
  EXPECT_TRUE(filter.filter(record(marker.substr(0, marker.size() - 1))));
}

TEST(ServerNoiseFilter, InstalledOnceAndWrittenThrough) {
  logging::Logger logger("http-filter-test", logging::Level::error);
  // Installing returns the logger it was given.
  EXPECT_EQ(&install_server_noise_filter(&logger), &logger);
  install_server_noise_filter(&logger);
  // A second install on the same logger adds no second filter.
  EXPECT_EQ(logger.filters().size(), 1u);

  // With no argument the shared http logger is the target; filters are counted by type because
  // that logger may carry others.
  auto& http = install_server_noise_filter();
  install_server_noise_filter();
  EXPECT_EQ(&http, &logging::get_http_logger());
  int noise_filters = 0;
  for (const auto& f : http.filters())
    noise_filters += dynamic_cast<ServerNoiseFilter*>(f.get()) != nullptr;
  EXPECT_EQ(noise_filters, 1);

  // Of the two records, only the one without the marker reaches the capture, written as "LEVEL -
  // message".
  talvanix::testing::LogCapture capture;
  logger.error("x {} y", ServerNoiseFilter::noise_markers().at(0));
  logger.error("real failure");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"ERROR - real failure"});
}
