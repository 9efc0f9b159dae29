// The Linux shell: a GTK window holding a WebKitGTK view that loads the
// compiled-in page from the app's own scheme, and an AppIndicator icon with
// a GTK menu. Every toolkit call happens on the GTK main thread; calls from
// other threads are queued there with g_idle_add.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "common/fs.h"
#include "desktop/shell.h"
#include "desktop/shell_scheme.h"

namespace tr::desktop {

namespace {

// One name serves as the detail of the script-message signal and as the handler the content
// manager registers, so the page's posts under this name reach received().
constexpr const char* kMessageHandler = "tessaroute";
// Base name of the icon file written under the runtime folder.
constexpr const char* kTrayIconName = "tessaroute-tray";

// Runs fn on the main thread's next turn of the loop.
void onMain(std::function<void()> fn) {
  // The callable is moved to the heap so it outlives this call; returning G_SOURCE_REMOVE runs it
  // once, after which GLib calls the destroy notify that deletes it.
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Connects a C++ callable to a signal; the callable lives as long as the connection.
template <class Fn>
void connectCallback(gpointer instance, const char* signal, GCallback trampoline, Fn fn) {
  // Each connection owns a heap copy of fn, passed as the handler's user data; GLib calls the
  // destroy notify when the connection ends, for example when the widget is destroyed.
  g_signal_connect_data(instance, signal, trampoline, new Fn(std::move(fn)),
                        [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags(0));
}

// Frees err and returns its message, or "unknown error" when there is no error or it carries no
// message.
std::string takeError(GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return msg;
}

// Owns the window, web view and indicator made in init(). Every override except run() hands its
// work to onMain, so callers may be on any thread. The queued lambdas capture this, so the shell
// must outlive any work it has queued.
class GtkShell : public Shell {
 public:
  explicit GtkShell(ShellOptions opts) : opts_(std::move(opts)) {}
  ~GtkShell() override;

  Error init();

  Error run() override {
    // Blocks in the GTK loop until quit() queues gtk_main_quit.
    gtk_main();
    return Error();
  }
  void quit() override {
    onMain([] { gtk_main_quit(); });
  }
  void showWindow() override;
  void runScript(const std::string& js) override;
  void setTooltip(const std::string& text) override;
  void setMenu(std::vector<MenuEntry> entries) override;
  void alert(const std::string& title, const std::string& message) override;
  void evaluate(const std::string& js, std::function<void(Result<std::string>)> done) override;
  void windowVisible(std::function<void(bool)> done) override;
  void screenshot(const std::string& path, std::function<void(Error)> done) override;
  void pressClose() override {
    // Goes through the same delete-event path as the user's close button, so the window hides
    // rather than being destroyed.
    onMain([this] { gtk_window_close(GTK_WINDOW(window_)); });
  }
  void menuLines(std::function<void(std::vector<std::string>)> done) override;
  void clickMenuItem(const std::string& label) override;

 private:
  void createWebView();
  void createWindow();
  Error createIndicator();
  void serve(WebKitURISchemeRequest* request);
  void received(WebKitJavascriptResult* result);

  ShellOptions opts_;
  // Non-persistent context that also answers the app's scheme through serve().
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // The indicator's menu; setMenu replaces its children while the menu object itself stays the
  // same.
  GtkWidget* menu_ = nullptr;
};

// The window is destroyed first, taking the web view inside it with it; the indicator, content
// manager and context are released after that.
GtkShell::~GtkShell() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

// Order matters: createWindow adds view_ to the window, so the view must exist first. Only the
// indicator step can fail, and its error becomes init's result.
Error GtkShell::init() {
  createWebView();
  createWindow();
  return createIndicator();
}

void GtkShell::createWebView() {
  // The page keeps nothing between runs: no cache or storage on disk.
  context_ = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A secure origin of its own: 'self' in the page's policy means exactly our files.
  webkit_security_manager_register_uri_scheme_as_secure(security, kWindowScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kWindowScheme);
  // Every request on the scheme is answered by serve(), with this shell as the user data.
  webkit_web_context_register_uri_scheme(
      context_, kWindowScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
      nullptr);

  content_ = webkit_user_content_manager_new();
  // The signal's detail is the handler name, so only messages posted to that handler reach
  // received().
  g_signal_connect(content_, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     static_cast<GtkShell*>(self)->received(result);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler);

  // The view takes the ephemeral context and the content manager as construction properties, so
  // both must exist before this line.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                  nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, opts_.window.devTools);
  const WindowSettings& w = opts_.window;
  // Colour channels are stored as 0 to 255 and scaled to GDK's 0 to 1 range; for example, a red of
  // 255 becomes 1.0 and 51 becomes 0.2.
  GdkRGBA bg{w.red / 255.0, w.green / 255.0, w.blue / 255.0, w.alpha / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &bg);

  // The page stays on its own origin; anything else it tries to open is refused.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // Responses are left to WebKit's default handling; only navigation and
                     // new-window decisions are filtered below.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (uri != nullptr && isWindowURL(uri) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       return FALSE;
                     }
                     webkit_policy_decision_ignore(decision);
                     // Returning TRUE marks the decision as handled, so no default handler
                     // overrides the ignore.
                     return TRUE;
                   }),
                   nullptr);
  // The browser's own context menu (reload, back, inspect) only in development builds.
  if (!opts_.window.devTools) {
    // Returning TRUE from context-menu suppresses the menu entirely.
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
  }
  // Loading starts before the window exists; createWindow adds the view to it afterwards.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), opts_.window.startURL.c_str());
}

void GtkShell::createWindow() {
  const WindowSettings& w = opts_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, w.name.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  // The default size applies only when the window is first shown; the geometry hints below stop
  // the user from shrinking it below minWidth by minHeight.
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.minWidth;
  hints.min_height = w.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);
  // Closing hides: the app lives on in its menu-bar icon.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer) -> gboolean {
                     // Returning TRUE stops the default handler, so the window and its page
                     // survive and showWindow can present them again.
                     gtk_widget_hide(win);
                     return TRUE;
                   }),
                   nullptr);
  // A hidden start leaves the window unshown until showWindow is called.
  if (!w.hidden) gtk_window_present(GTK_WINDOW(window_));
}

Error GtkShell::createIndicator() {
  // The indicator takes its image from a file, so the compiled-in icon is
  // written out for this run. It is named by its absolute path rather than
  // through an icon-theme folder: the library's fallback for desktops without
  // an indicator host reads past the end of the theme's search path when it
  // looks for a folder of ours there.
  std::string dir = joinPath(opts_.runtimeDir, "tessaroute-icons");
  std::string icon = joinPath(dir, std::string(kTrayIconName) + ".png");
  // Both failures are wrapped with the same context, so the caller sees which start-up step
  // failed.
  if (Error err = mkdirAll(dir, 0700)) return wrap(err, "preparing the menu-bar icon");
  if (Error err = writeFileAtomic(icon, opts_.trayIconPNG, 0644)) return wrap(err, "preparing the menu-bar icon");
  // The icon path is given at creation and again through set_icon_full, which also carries the app
  // name as the icon's description.
  indicator_ = app_indicator_new("tessaroute", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_full(indicator_, icon.c_str(), opts_.appName.c_str());
  app_indicator_set_title(indicator_, opts_.appName.c_str());
  // The menu starts empty; setMenu fills it later on the main thread.
  menu_ = gtk_menu_new();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return Error();
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  WindowResponse r = serveWindowFile(opts_.frontend, webkit_uri_scheme_request_get_uri(request));
  // The bytes are compiled in and outlive the stream: no copy needed.
  GInputStream* stream = g_memory_input_stream_new_from_data(r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  // Any status other than 200 gets the reason text "Not Found", matching serveWindowFile's only
  // other status, 404.
  webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
  std::string mime(r.mime);
  // The content type drops its parameters, so "text/plain; charset=utf-8" becomes "text/plain";
  // the full value, charset included, is repeated in the Content-Type header below.
  std::string type = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::received(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Non-string messages are dropped, and so is any message when no handler is set.
  if (!jsc_value_is_string(value) || !opts_.onMessage) return;
  char* text = jsc_value_to_string(value);
  // The view's current address goes with each message, empty when there is none, so the receiver
  // can check which page sent it.
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  opts_.onMessage(text, uri != nullptr ? uri : "");
  // jsc_value_to_string returns a newly allocated copy, which is freed here after the handler
  // returns.
  g_free(text);
}

void GtkShell::showWindow() {
  onMain([this] {
    // Showing undoes the hide done on close; presenting raises the window, and the grab moves
    // keyboard focus into the page.
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(view_);
  });
}

void GtkShell::runScript(const std::string& js) {
  // js is copied into the job because the caller's string may be gone by the time the main loop
  // runs it; the script's result is not waited for.
  onMain([this, js] {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::setTooltip(const std::string& text) {
  // The indicator's title stands in for a tooltip.
  onMain([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
}

void GtkShell::setMenu(std::vector<MenuEntry> entries) {
  onMain([this, entries = std::move(entries)] {
    // Old items are destroyed first, which also ends their activate connections and frees the
    // action copies that connectCallback made.
    GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = old; it != nullptr; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(old);
    for (const MenuEntry& e : entries) {
      GtkWidget* item = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
      // Separators get the enabled flag too; menuLines and clickMenuItem read sensitivity back.
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.action) {
        // Each item gets its own copy of the action, run on the main thread when the item is
        // activated; actions built by ShellMenu::entries only start a task there.
        connectCallback(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                          (*static_cast<std::function<void()>*>(fn))();
                        }),
                        e.action);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    // New menu items are hidden until shown, so the whole menu is shown after rebuilding.
    gtk_widget_show_all(menu_);
  });
}

void GtkShell::alert(const std::string& title, const std::string& message) {
  onMain([this, title, message] {
    // The dialog is attached to the window only when the window is visible; otherwise it appears
    // on its own.
    GtkWindow* parent = gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), opts_.appName.c_str());
    // Any response, whether OK or closing the dialog, destroys it; the dialog is not modal, and
    // alert returns at once.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

void GtkShell::evaluate(const std::string& js, std::function<void(Result<std::string>)> done) {
  onMain([this, js, done = std::move(done)] {
    using Done = std::function<void(Result<std::string>)>;
    // The callback is moved to the heap as user data; the unique_ptr in the completion handler
    // frees it on both the error path and the success path.
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view_), js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> cb(static_cast<Done*>(data));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (value == nullptr) {
            (*cb)(Error(takeError(err)));
            return;
          }
          char* text = jsc_value_to_string(value);
          // The JS value arrives in its string form, so a number 2 becomes "2"; a null conversion
          // becomes the empty string.
          std::string out = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
          (*cb)(out);
        },
        new Done(done));
  });
}

void GtkShell::windowVisible(std::function<void(bool)> done) {
  // done runs on the main thread, inside the queued job.
  onMain([this, done = std::move(done)] { done(gtk_widget_get_visible(window_)); });
}

void GtkShell::screenshot(const std::string& path, std::function<void(Error)> done) {
  onMain([this, path, done = std::move(done)] {
    // Job carries both the path and the callback through the single user-data pointer the async
    // call allows.
    struct Job {
      std::string path;
      std::function<void(Error)> done;
    };
    // Only the part of the page currently visible in the view is captured.
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view_), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (surface == nullptr) {
            job->done(Error("taking a picture of the window: " + takeError(err)));
            return;
          }
          // The surface is written as PNG and released before done is called, so done sees the
          // finished file.
          cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          job->done(st == CAIRO_STATUS_SUCCESS ? Error()
                                               : Error("writing " + job->path + ": " + cairo_status_to_string(st)));
        },
        new Job{path, done});
  });
}

void GtkShell::menuLines(std::function<void(std::vector<std::string>)> done) {
  onMain([this, done = std::move(done)] {
    std::vector<std::string> lines;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = items; it != nullptr; it = it->next) {
      GtkWidget* item = GTK_WIDGET(it->data);
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        // Separators appear as "-", and disabled items get a "(x) " prefix, so a disabled Quit
        // reads "(x) Quit".
        lines.push_back("-");
        continue;
      }
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      lines.push_back(std::string(gtk_widget_get_sensitive(item) ? "" : "(x) ") + (label != nullptr ? label : ""));
    }
    g_list_free(items);
    // done gets the lines in menu order, on the main thread.
    done(lines);
  });
}

void GtkShell::clickMenuItem(const std::string& label) {
  onMain([this, label] {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = items; it != nullptr; it = it->next) {
      GtkWidget* item = GTK_WIDGET(it->data);
      const char* text = GTK_IS_SEPARATOR_MENU_ITEM(item) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      // Only the first enabled item with exactly this label is activated; if none matches, nothing
      // happens.
      if (text != nullptr && label == text && gtk_widget_get_sensitive(item)) {
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        break;
      }
    }
    g_list_free(items);
  });
}

}  // namespace

Result<std::unique_ptr<Shell>> createShell(ShellOptions opts) {
  // gtk_init_check returns false instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  auto shell = std::make_unique<GtkShell>(std::move(opts));
  // A failed init drops the partly built shell, whose destructor releases whatever was already
  // made.
  if (Error err = shell->init()) return err;
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace tr::desktop
