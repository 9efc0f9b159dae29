// The files compiled into the app and how the window's scheme serves them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/fs.h"
#include "desktop/assets.h"
#include "desktop/shell_channel.h"
#include "desktop/shell_scheme.h"

namespace tr::desktop {
namespace {

namespace fs = std::filesystem;

// Collects paths relative to TR_FRONTEND_DIR, skipping any path whose first character or any later
// segment begins with a dot. Hidden files and everything under hidden directories are therefore
// not expected in the embedded tree.
std::set<std::string> filesOnDisk() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(TR_FRONTEND_DIR)) {
    std::string rel = fs::relative(e.path(), TR_FRONTEND_DIR).string();
    if (e.is_regular_file() && rel[0] != '.' && rel.find("/.") == std::string::npos) out.insert(rel);
  }
  return out;
}

// Checks both ways: the set of embedded paths equals the set of files on disk, and each embedded
// file matches its source byte for byte.
TEST(EmbeddedFiles, EveryFrontendFileIsCompiledInByteForByte) {
  auto tree = frontendFS();
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  std::set<std::string> disk = filesOnDisk();
  // The required names keep an empty or wrongly located front-end directory from passing, since
  // two empty sets would compare equal.
  for (const char* must : {"index.html", "app.js", "sample.js", "style.css", "fonts/anek-latin.woff2", "fonts/OFL.txt"}) {
    EXPECT_TRUE(disk.count(must)) << must << " missing from the front end";
  }
  std::vector<std::string> paths = tree->paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), disk);
  for (const std::string& rel : disk) {
    auto onDisk = readFile(std::string(TR_FRONTEND_DIR) + "/" + rel);
    ASSERT_TRUE(onDisk.ok());
    auto embedded = tree->file(rel);
    ASSERT_TRUE(embedded.has_value()) << rel;
    EXPECT_TRUE(*embedded == *onDisk) << rel << " differs from its source";
  }
  // A directory that does not exist gives an error rather than an empty tree.
  EXPECT_FALSE(embeddedTree("no-such-dir").ok());
}

TEST(WindowScheme, ServesTheFrontEndWithItsTypes) {
  auto tree = frontendFS();
  ASSERT_TRUE(tree.ok());
  struct Case {
    const char* uri;
    int status;
    const char* mime;
    // Both the bare origin and its root serve index.html, and a query and fragment are dropped.
    // Percent escapes are decoded, so %4f reads as O, and "./" and doubled slashes collapse.
    // bridge.js comes from bridgeScript() rather than the tree. These get 404: a ".." segment, an
    // encoded slash, an encoded NUL, a bad escape, another host and another scheme.
    const char* file;  // expected body: a front-end file, "bridge" or none
  } cases[] = {
      {"tessaroute://app/", 200, "text/html; charset=utf-8", "index.html"},
      {"tessaroute://app", 200, "text/html; charset=utf-8", "index.html"},
      {"tessaroute://app/index.html?x=1#top", 200, "text/html; charset=utf-8", "index.html"},
      {"tessaroute://app/app.js", 200, "text/javascript; charset=utf-8", "app.js"},
      {"tessaroute://app/sample.js", 200, "text/javascript; charset=utf-8", "sample.js"},
      {"tessaroute://app/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"tessaroute://app/fonts/anek-latin.woff2", 200, "font/woff2", "fonts/anek-latin.woff2"},
      {"tessaroute://app/fonts/OFL.txt", 200, "text/plain; charset=utf-8", "fonts/OFL.txt"},
      {"tessaroute://app/fonts/%4fFL.txt", 200, "text/plain; charset=utf-8", "fonts/OFL.txt"},
      {"tessaroute://app/./fonts//OFL.txt", 200, "text/plain; charset=utf-8", "fonts/OFL.txt"},
      {"tessaroute://app/bridge.js", 200, "text/javascript; charset=utf-8", "bridge"},
      {"tessaroute://app/missing.js", 404, nullptr, nullptr},
      {"tessaroute://app/fonts/../index.html", 404, nullptr, nullptr},
      {"tessaroute://app/fonts%2fOFL.txt", 404, nullptr, nullptr},
      {"tessaroute://app/index.html%00", 404, nullptr, nullptr},
      {"tessaroute://app/%zz", 404, nullptr, nullptr},
      {"tessaroute://apple/index.html", 404, nullptr, nullptr},
      {"https://app/index.html", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    WindowResponse r = serveWindowFile(*tree, c.uri);
    EXPECT_EQ(r.status, c.status);
    // Only 200 cases have a body to compare; every one of them sets file, so the string built
    // below never comes from a null.
    if (c.status != 200) continue;
    EXPECT_EQ(r.mime, c.mime);
    std::string_view want = std::string(c.file) == "bridge" ? bridgeScript() : *tree->file(c.file);
    EXPECT_EQ(r.body, want);
  }
}

TEST(WindowScheme, OnlyTheAppsOwnOriginCounts) {
  // Only the host "app" under the app's own scheme counts; "apple", "app.evil", another scheme and
  // an empty string do not.
  EXPECT_TRUE(isWindowURL("tessaroute://app/"));
  EXPECT_TRUE(isWindowURL("tessaroute://app/index.html"));
  EXPECT_TRUE(isWindowURL("tessaroute://app"));
  EXPECT_FALSE(isWindowURL("tessaroute://apple/"));
  EXPECT_FALSE(isWindowURL("tessaroute://app.evil/"));
  EXPECT_FALSE(isWindowURL("https://portal.example/"));
  EXPECT_FALSE(isWindowURL(""));
}

TEST(BridgeModule, ExportsCallAndOnAndRefusesOutsideTheApp) {
  // Checks the served module's text for its two exported functions.
  std::string js(bridgeScript());
  EXPECT_NE(js.find("export function call(method, ...args)"), std::string::npos);
  EXPECT_NE(js.find("export function on(eventName, handler)"), std::string::npos);
  // Outside the app the import must fail, so the page falls back to sample mode.
  EXPECT_NE(js.find("throw new Error"), std::string::npos);
}

TEST(PageCalls, ParsesCallsAndRejectsEverythingElse) {
  // A call needs an integer id and a string method. args, when present, must be an array and is
  // kept as its raw JSON text; without it the text is "[]".
  auto ok = parsePageCall(R"({"id":7,"method":"SetOn","args":["ACME-1",false]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->method, "SetOn");
  EXPECT_EQ(ok->argsJSON, R"(["ACME-1",false])");
  auto noArgs = parsePageCall(R"({"id":1,"method":"State"})");
  ASSERT_TRUE(noArgs.ok());
  EXPECT_EQ(noArgs->argsJSON, "[]");
  // Rejected: empty text, text that is not JSON, a top-level array, no id, a string id, a
  // fractional id, no method, a numeric method and object args.
  for (const char* bad : {"", "not json", "[]", R"({"method":"State"})", R"({"id":"1","method":"State"})",
                          R"({"id":1.5,"method":"State"})", R"({"id":1})", R"({"id":1,"method":2})",
                          R"({"id":1,"method":"State","args":{"a":1}})"}) {
    EXPECT_FALSE(parsePageCall(bad).ok()) << bad;
  }
}

TEST(PageCalls, SettleAndEventScriptsCarryTextSafely) {
  // A value is placed into the call as raw JSON, and an empty string becomes null.
  EXPECT_EQ(settleScript(3, std::string(R"({"a":1})")),
            R"(globalThis.__tessaroute && globalThis.__tessaroute.settle(3, null, {"a":1});)");
  EXPECT_EQ(settleScript(4, std::string()), "globalThis.__tessaroute && globalThis.__tessaroute.settle(4, null, null);");
  std::string rejected = settleScript(5, Result<std::string>(Error("that \"business\" isn't here</script>")));
  EXPECT_EQ(rejected, "globalThis.__tessaroute && globalThis.__tessaroute.settle(5, "
                      "\"that \\\"business\\\" isn't here\\u003c/script\\u003e\", null);");
  std::string event = eventScript("state", "{\"businessName\":\"A\xE2\x80\xA8Z\"}");
  EXPECT_EQ(event.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(event.find("A\\u2028Z"), std::string::npos);
}

TEST(TrayIcon, IsA36PixelBlackTemplateWithTransparency) {
  std::string_view png = trayIconPNG();
  ASSERT_FALSE(png.empty());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  GError* err = nullptr;
  // The embedded PNG is fed to a gdk-pixbuf loader in one write; the pixbuf exists only after
  // close succeeds.
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &err));
  GdkPixbuf* img = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_EQ(gdk_pixbuf_get_width(img), 36);
  ASSERT_EQ(gdk_pixbuf_get_height(img), 36);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(img));
  // Four channels are asserted because the alpha lambda and the loop index each pixel as x * 4 and
  // read alpha at offset 3.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(img), 4);
  const guchar* px = gdk_pixbuf_get_pixels(img);
  // Rows may be padded, so offsets step by the rowstride rather than by 36 * 4.
  int stride = gdk_pixbuf_get_rowstride(img);
  auto alpha = [&](int x, int y) { return px[y * stride + x * 4 + 3]; };
  int opaque = 0, clear = 0;
  for (int y = 0; y < 36; y++) {
    for (int x = 0; x < 36; x++) {
      const guchar* p = px + y * stride + x * 4;
      // Color must be zero on every pixel, whatever its alpha, so the shape is drawn by alpha
      // alone.
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << "not black at " << x << "," << y;
      opaque += p[3] == 255;
      clear += p[3] == 0;
    }
  }
  // Counting fully opaque and fully clear pixels rules out a blank or a solid square; partly
  // transparent edge pixels count toward neither.
  EXPECT_GT(opaque, 150);
  EXPECT_GT(clear, 600);
  // The drawing: a disc at the lower left, a ring at the upper right whose
  // inner left half is filled and right half open, empty corners elsewhere.
  EXPECT_EQ(alpha(9, 26), 255);   // disc
  EXPECT_EQ(alpha(17, 18), 255);  // the link between them
  EXPECT_EQ(alpha(23, 10), 255);  // the ring's filled inner left half
  EXPECT_EQ(alpha(27, 10), 0);    // its open right half
  EXPECT_EQ(alpha(32, 10), 255);  // the ring itself
  EXPECT_EQ(alpha(2, 2), 0);
  EXPECT_EQ(alpha(33, 33), 0);
  // The pixbuf belongs to the loader, so unreferencing the loader is the only release.
  g_object_unref(loader);
}

}  // namespace
}  // namespace tr::desktop
