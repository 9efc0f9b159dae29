#include "desktop/shell_app.h"

#include <algorithm>
#include <future>
#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "common/tasks.h"
#include "desktop/first_run.h"
#include "desktop/shell.h"
#include "desktop/shell_channel.h"
#include "desktop/shell_scheme.h"
#include "desktop/shell_tray.h"
#include "desktop/tray_model.h"

namespace tr::desktop {

namespace {

// How long a test request waits for the window's answer.
constexpr auto kTestAnswerLimit = std::chrono::seconds(10);
// A later launch gives up when the running copy does not answer in time.
constexpr auto kShowLimit = std::chrono::seconds(5);

void reportError(const std::string& message) { Logger().log(message); }

// Waits for a value that the shell delivers on its main thread.
template <class T, class Start>
std::optional<T> await(Start start) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  if (future.wait_for(kTestAnswerLimit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class App {
 public:
  App(AppOptions opts, std::unique_ptr<SingleInstance> instance)
      : opts_(std::move(opts)), instance_(std::move(instance)), bridge_(opts_.bridge) {}
  int run();

 private:
  void showWindow();
  void onMessage(const std::string& message, const std::string& pageURL);
  std::string answer(const std::string& request);
  std::string answerTest(const std::string& request);
  void firstRunStep();

  AppOptions opts_;
  std::unique_ptr<SingleInstance> instance_;
  Bridge bridge_;
  TaskGroup calls_;  // the window's calls and the menu's actions
  std::unique_ptr<Shell> shell_;
};

// The show-window action: show and focus the window, then refresh so that it
// shows current state at once.
void App::showWindow() {
  if (!shell_) return;
  shell_->showWindow();
  bridge_.refresh();
}

// Calls from the page run on tasks of their own: most talk to the agent and
// some wait for an administrator.
void App::onMessage(const std::string& message, const std::string& pageURL) {
  if (!isWindowURL(pageURL)) return;  // only our own page may call the app
  auto call = parsePageCall(message);
  if (!call.ok()) {
    reportError("ignoring a malformed call from the window: " + call.error().message());
    return;
  }
  calls_.go([this, c = std::move(*call)] {
    Result<std::string> outcome = bridge_.callJSON(c.method, c.argsJSON);
    shell_->runScript(settleScript(c.id, outcome));
  });
}

std::string App::answer(const std::string& request) {
  if (request == "show") {
    calls_.go([this] { showWindow(); });
    return "ok";
  }
  if (opts_.testHooks) return answerTest(request);
  return "unknown request";
}

std::string App::answerTest(const std::string& request) {
  if (startsWith(request, "eval ")) {
    auto result = await<Result<std::string>>(
        [&](auto done) { shell_->evaluate(request.substr(5), std::move(done)); });
    json::Writer out = json::Writer::object();
    if (!result) out["error"] = "the window did not answer";
    else if (!result->ok()) out["error"] = result->error().message();
    else out["value"] = result->value();
    return json::dump(out);
  }
  if (request == "visible") {
    auto visible = await<bool>([&](auto done) { shell_->windowVisible(std::move(done)); });
    return visible && *visible ? "true" : "false";
  }
  if (startsWith(request, "screenshot ")) {
    auto err = await<Error>([&](auto done) { shell_->screenshot(request.substr(11), std::move(done)); });
    if (!err) return "the window did not answer";
    return *err ? err->message() : "ok";
  }
  if (request == "menu") {
    auto lines = await<std::vector<std::string>>([&](auto done) { shell_->menuLines(std::move(done)); });
    json::Writer out = json::Writer::array();
    for (const std::string& line : lines.value_or(std::vector<std::string>{})) out.push_back(line);
    return json::dump(out);
  }
  if (startsWith(request, "click ")) {
    shell_->clickMenuItem(request.substr(6));
    return "ok";
  }
  if (request == "close") {
    shell_->pressClose();
    return "ok";
  }
  if (request == "quit") {
    shell_->quit();
    return "ok";
  }
  return "unknown request";
}

// Once, a few seconds after start: a first start turns launch at sign-in on.
// Development builds leave the developer's sign-in alone.
void App::firstRunStep() {
  if (bridge_.appVersion() == "dev") return;
  if (firstRun(opts_.bridge.paths, bridge_.appVersion())) bridge_.SetLaunchAtLogin(true);
}

int App::run() {
  auto frontend = frontendFS();
  if (!frontend.ok()) {
    reportError(frontend.error().message());
    return 1;
  }
  ShellOptions so;
  so.window = mainWindowSettings(hasBackgroundFlag(opts_.args), bridge_.appVersion());
  so.frontend = *frontend;
  so.trayIconPNG = std::string(trayIconPNG());
  so.runtimeDir = opts_.runtimeDir;
  so.onMessage = [this](const std::string& m, const std::string& url) { onMessage(m, url); };
  so.onReopen = [this] { calls_.go([this] { showWindow(); }); };
  auto shell = createShell(std::move(so));
  if (!shell.ok()) {
    reportError(shell.error().message());
    return 1;
  }
  shell_ = std::move(*shell);
  bridge_.setAutostart(createAutostart());
  instance_->serve([this](const std::string& request) { return answer(request); });

  ShellMenu menu([this](std::function<void()> job) { calls_.go(std::move(job)); });
  ShellTrayApp trayApp(*shell_, menu);
  TrayPresenter presenter(trayApp, menu, bridge_, [this] { showWindow(); });
  bridge_.setListener([&presenter](const Snapshot& s) { presenter(s); });
  presenter.buildFirstMenu();
  shell_->setMenu(menu.entries());

  BackgroundTasks tasks({[this] { bridge_.refresh(); }, [this] { bridge_.checkForUpdate(); }, [this] { firstRunStep(); }},
                        opts_.timings);
  tasks.start();
  Error err = shell_->run();

  // Nothing may reach the shell or the menu once they are gone.
  tasks.stop();
  instance_.reset();
  calls_.wait();
  bridge_.setListener(nullptr);
  if (err) {
    reportError(err.message());
    return 1;
  }
  return 0;
}

}  // namespace

WindowSettings mainWindowSettings(bool background, const std::string& version) {
  WindowSettings w;
  w.startURL = kWindowStartURL;
  w.hidden = background;
  w.devTools = version == "dev";
  return w;
}

bool hasBackgroundFlag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

int runApp(AppOptions opts, std::unique_ptr<SingleInstance> instance) {
  App app(std::move(opts), std::move(instance));
  return app.run();
}

int showRunningCopy(const SingleInstance& instance) {
  auto reply = instance.send("show", kShowLimit);
  if (!reply.ok()) {
    reportError("Tessaroute is already running but did not answer: " + reply.error().message());
    return 1;
  }
  return 0;
}

}  // namespace tr::desktop
