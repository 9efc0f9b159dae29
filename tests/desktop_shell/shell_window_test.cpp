// The real app under Xvfb against a stand-in agent API on 127.0.0.1: the
// window loads the compiled-in page, the page's calls reach the Bridge and
// come back with results or error texts, "state" events follow the agent,
// "--background" starts hidden, a second launch shows the first copy's
// window and ends, closing hides, and launch at sign-in writes its entry.
// The page is read through the web view by the app's test hooks (a
// development build's instance socket). Skipped when Xvfb cannot start.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "desktop/shell_instance.h"
#include "tests/desktop/test_servers.h"

extern char** environ;

namespace tr::desktop {
namespace {

using namespace std::chrono_literals;
using testing::agentMembership;
using testing::agentStatus;
using testing::FakeAgent;
using testing::TempDir;

constexpr auto kLimit = 60s;  // sanitizer builds start a web engine slowly

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = kLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);  // polling a condition of another process
  }
  return true;
}

// Starts argv with the given environment, its output appended to logPath.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& logPath, int keepFd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  (void)keepFd;  // inherited: it is not close-on-exec
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for a child to end; its exit status, or -1 when it did not end in time.
int waitExit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An X server of its own on a free display number.
struct Xvfb {
  pid_t pid = -1;
  std::string display;

  Error start(const std::string& log) {
    int fds[2];
    if (pipe(fds) != 0) return sysError("pipe", errno);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                {{"PATH", "/usr/bin:/bin:/usr/local/bin"}}, log, fds[1]);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return Error("Xvfb is not installed");
    }
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return Error("Xvfb did not start");
    display = ":" + number;
    return Error();
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitExit(pid, 10s);
    }
  }
};

class AppWindow : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<Xvfb> xvfb;
  static inline std::unique_ptr<FakeAgent> agent;
  static inline std::map<std::string, std::string> env;
  static inline pid_t app = -1;
  static inline std::string skipReason;
  static inline int exitStatus = -2;

  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    xvfb = std::make_unique<Xvfb>();
    if (Error err = xvfb->start(dir->path + "/xvfb.log")) {
      skipReason = "no display server: " + err.message();
      return;
    }
    agent = std::make_unique<FakeAgent>();
    agent->setStatus(200, agentStatus("0.2.1", {agentMembership()}));
    agent->setAnswer("/api/pause", 409, R"({"error":"that business isn't on this device"})");
    for (const char* sub : {"/run", "/home", "/config", "/cache", "/data"}) mkdirAll(dir->path + sub, 0700);
    env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
           {"DISPLAY", xvfb->display},
           {"GDK_BACKEND", "x11"},
           {"NO_AT_BRIDGE", "1"},
           {"HOME", dir->path + "/home"},
           {"XDG_RUNTIME_DIR", dir->path + "/run"},
           {"XDG_CONFIG_HOME", dir->path + "/config"},
           {"XDG_CACHE_HOME", dir->path + "/cache"},
           {"XDG_DATA_HOME", dir->path + "/data"},
           {"TESSAROUTE_TEST_SERVICE", agent->base()},
           {"TESSAROUTE_TEST_HOOKS", "1"},
           // The toolkit's own allocations at exit are not ours to answer for.
           {"ASAN_OPTIONS", "detect_leaks=0"}};
    app = spawn({TR_APP_PATH, "--background"}, env, logPath());
  }

  static void TearDownTestSuite() {
    if (app > 0 && exitStatus == -2) {
      kill(app, SIGTERM);
      waitExit(app, 20s);
    }
    agent.reset();
    xvfb.reset();
    dir.reset();
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_GT(app, 0) << "the app did not start";
  }
  void TearDown() override {
    if (HasFailure()) {
      auto log = readFile(logPath());
      std::cerr << "--- app output ---\n" << (log.ok() ? *log : std::string("(none)")) << "\n";
    }
  }

  static std::string logPath() { return dir->path + "/app.log"; }

  // One request to the running app's instance socket.
  static Result<std::string> ask(const std::string& request) {
    auto inst = SingleInstance::claim(dir->path + "/run", kAppIdentifier);
    if (!inst.ok()) return inst.error();
    if ((*inst)->primary()) return Error("the app is not running");
    return (*inst)->send(request, 30s);
  }

  // A script's value in the page, as text.
  static Result<std::string> eval(const std::string& js) {
    auto reply = ask("eval " + js);
    if (!reply.ok()) return reply.error();
    auto v = json::parse(*reply);
    if (!v.ok()) return Error("bad reply: " + *reply);
    if (v->contains("error")) return Error((*v)["error"].get<std::string>());
    return (*v)["value"].get<std::string>();
  }

  // The page's text content: a hidden web view lays nothing out, so its
  // rendered text (innerText) would be empty until the window shows.
  static std::string pageText() {
    auto text = eval("document.body ? document.body.textContent : ''");
    return text.ok() ? *text : "";
  }

  // Calls a Bridge method the way the page does and waits for the outcome:
  // {"ok": result} or {"err": message}.
  static json::Value callBridge(const std::string& method, const std::string& argsJSON) {
    static int n = 0;
    std::string slot = "__testCall" + std::to_string(++n);
    auto started = eval("import('tessaroute://app/bridge.js').then(b => b.call('" + method + "', ..." + argsJSON +
                        ")).then(v => { window." + slot + " = JSON.stringify({ok: v === undefined ? null : v}); }, "
                        "e => { window." + slot + " = JSON.stringify({err: e.message}); }); 'started'");
    EXPECT_TRUE(started.ok()) << started.error().message();
    std::string out;
    EXPECT_TRUE(eventually([&] {
      auto v = eval("window." + slot + " || ''");
      out = v.ok() ? *v : "";
      return !out.empty();
    }));
    auto v = json::parse(out);
    return v.ok() ? *v : json::Value();
  }

  static bool visible() {
    auto v = ask("visible");
    return v.ok() && *v == "true";
  }
};

TEST_F(AppWindow, StartsHiddenInTheBackgroundWithTheAgentsMembershipsOnThePage) {
  ASSERT_TRUE(eventually([] { return pageText().find("Acme Dental") != std::string::npos; }))
      << "page text: " << pageText();
  std::string text = pageText();
  EXPECT_NE(text.find("Connected"), std::string::npos) << text;
  EXPECT_NE(text.find("Networks"), std::string::npos) << text;
  EXPECT_FALSE(visible());
  // The page runs on the app's bridge, not on its sample data.
  auto marker = eval("document.documentElement.outerHTML.includes('Harbour Pharmacy') ? 'sample' : 'live'");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(*marker, "live");
}

TEST_F(AppWindow, ThePagesPolicyHoldsOnTheAppsOwnScheme) {
  // Its own files load ('self'): the stylesheet applies and the font is there.
  auto font = eval("document.fonts.ready.then(() => {}); String(document.fonts.check('15px \"Anek Latin\"'))");
  ASSERT_TRUE(font.ok()) << font.error().message();
  EXPECT_TRUE(eventually([] {
    auto v = eval("String(document.fonts.check('15px \"Anek Latin\"') && document.styleSheets.length > 0)");
    return v.ok() && *v == "true";
  }));
  // An inline script is refused.
  auto inlined = eval("const s = document.createElement('script'); s.textContent = 'window.__inlineRan = 1';"
                      "document.head.appendChild(s); String(window.__inlineRan)");
  ASSERT_TRUE(inlined.ok());
  EXPECT_EQ(*inlined, "undefined");
  auto origin = eval("location.href");
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(*origin, "tessaroute://app/");
}

TEST_F(AppWindow, TheWindowsCallsReturnResultsAndTheBridgesErrorText) {
  json::Value state = callBridge("State", "[]");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["serviceRunning"], true);
  EXPECT_EQ(state["ok"]["platform"], "darwin");
  EXPECT_EQ(state["ok"]["service"]["memberships"][0]["businessName"], "Acme Dental");

  json::Value off = callBridge("SetOn", R"(["ACME-1", false])");
  ASSERT_TRUE(off.contains("err")) << off.dump();
  EXPECT_EQ(off["err"], "that business isn't on this device");

  json::Value unknown = callBridge("NoSuchMethod", "[]");
  EXPECT_TRUE(unknown.contains("err")) << unknown.dump();
}

TEST_F(AppWindow, StateEventsCarryTheAgentsChangesToThePage) {
  agent->setStatus(200, agentStatus("0.2.1", {agentMembership({{"businessName", "\"Acme Dental Care\""}})}));
  // Nobody asks: the 2-second refresh pushes the change as a "state" event.
  EXPECT_TRUE(eventually([] { return pageText().find("Acme Dental Care") != std::string::npos; }))
      << pageText();
}

TEST_F(AppWindow, TheMenuBarIconsMenuFollowsTheAgentAndShowsTheWindow) {
  // A renamed business keeps its old name in the menu until the menu's items
  // change, so the first line may carry either name.
  std::vector<std::string> rest{"Open Front office PC", "Switch off", "-", "Show Tessaroute", "Quit Tessaroute"};
  std::vector<std::string> menu;
  EXPECT_TRUE(eventually([&] {
    auto lines = ask("menu");
    auto v = lines.ok() ? json::parse(*lines) : Result<json::Value>(Error("no answer"));
    menu = v.ok() && v->is_array() ? v->get<std::vector<std::string>>() : std::vector<std::string>{};
    return menu.size() == 6 && menu[0].rfind("(x) Acme Dental", 0) == 0 && menu[0].find(": Connected") != std::string::npos &&
           std::vector<std::string>(menu.begin() + 1, menu.end()) == rest;
  })) << json::dump(json::Writer(menu));
  ASSERT_FALSE(visible());
  ASSERT_TRUE(ask("click Show Tessaroute").ok());
  EXPECT_TRUE(eventually([] { return visible(); }));
  ASSERT_TRUE(ask("close").ok());
  EXPECT_TRUE(eventually([] { return !visible(); }));
}

TEST_F(AppWindow, ASecondLaunchShowsTheRunningWindowAndEnds) {
  ASSERT_FALSE(visible());
  pid_t second = spawn({TR_APP_PATH, "--background"}, env, dir->path + "/second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, kLimit), 0);
  EXPECT_TRUE(eventually([] { return visible(); }));

  std::string artifacts = TR_ARTIFACT_DIR;
  ASSERT_FALSE(mkdirAll(artifacts, 0755));
  std::string shot = artifacts + "/window.png";
  (void)removeAll(shot);
  auto reply = ask("screenshot " + shot);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "ok");
  GError* err = nullptr;
  GdkPixbuf* img = gdk_pixbuf_new_from_file(shot.c_str(), &err);
  ASSERT_NE(img, nullptr) << (err ? err->message : "");
  EXPECT_GE(gdk_pixbuf_get_width(img), 400);
  EXPECT_GE(gdk_pixbuf_get_height(img), 520);
  g_object_unref(img);
}

TEST_F(AppWindow, LaunchAtSignInWritesAndRemovesTheAutostartEntry) {
  std::string entry = dir->path + "/config/autostart/tessaroute.desktop";
  json::Value on = callBridge("SetLaunchAtLogin", "[true]");
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  auto text = readFile(entry);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find("--background"), std::string::npos) << *text;
  EXPECT_NE(text->find(TR_APP_PATH), std::string::npos) << *text;
  EXPECT_EQ(callBridge("LaunchAtLogin", "[]")["ok"], true);

  ASSERT_TRUE(callBridge("SetLaunchAtLogin", "[false]").contains("ok"));
  EXPECT_FALSE(pathExists(entry));
  EXPECT_EQ(callBridge("LaunchAtLogin", "[]")["ok"], false);
}

TEST_F(AppWindow, ClosingHidesTheWindowAndQuitEndsTheApp) {
  // From hidden to shown first, so the show has surely happened before the close.
  ASSERT_TRUE(ask("close").ok());
  ASSERT_TRUE(eventually([] { return !visible(); }));
  ASSERT_TRUE(ask("show").ok());
  ASSERT_TRUE(eventually([] { return visible(); }));
  ASSERT_TRUE(ask("close").ok());
  EXPECT_TRUE(eventually([] { return !visible(); }));
  EXPECT_NE(pageText().find("Acme Dental"), std::string::npos);  // still running

  ASSERT_TRUE(ask("quit").ok());
  exitStatus = waitExit(app, kLimit);
  EXPECT_EQ(exitStatus, 0);
}

}  // namespace
}  // namespace tr::desktop
