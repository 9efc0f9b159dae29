// The macOS shell: an AppKit app with a Dock icon, one window holding a
// WKWebView that loads the compiled-in page through a scheme handler of its
// own, and a menu-bar status item with a template image. The page's calls
// arrive through a script message handler. Every AppKit call happens on the
// main queue; calls from other threads are queued there.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <memory>

#include "desktop/shell.h"
#include "desktop/shell_scheme.h"

using tr::desktop::MenuEntry;
using tr::desktop::ShellOptions;

namespace {

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()] ?: @""; }
std::string str(NSString* s) { return s != nil ? std::string(s.UTF8String) : std::string(); }

void onMain(dispatch_block_t block) { dispatch_async(dispatch_get_main_queue(), block); }

}  // namespace

// Serves the window's files from the compiled-in front end.
@interface TRSchemeHandler : NSObject <WKURLSchemeHandler>
@property(nonatomic) const ShellOptions* options;
@end

@implementation TRSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  tr::desktop::WindowResponse r = tr::desktop::serveWindowFile(self.options->frontend, str(task.request.URL.absoluteString));
  NSDictionary* headers = @{@"Content-Type" : ns(std::string(r.mime)), @"Cache-Control" : @"no-store"};
  NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL
                                                            statusCode:r.status
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:headers];
  [task didReceiveResponse:response];
  [task didReceiveData:[NSData dataWithBytesNoCopy:(void*)r.body.data() length:r.body.size() freeWhenDone:NO]];
  [task didFinish];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

// Receives the page's calls; only the main frame of our own origin may call.
@interface TRMessageHandler : NSObject <WKScriptMessageHandler>
@property(nonatomic) const ShellOptions* options;
@end

@implementation TRMessageHandler
- (void)userContentController:(WKUserContentController*)controller didReceiveScriptMessage:(WKScriptMessage*)message {
  if (!message.frameInfo.isMainFrame || ![message.body isKindOfClass:[NSString class]]) return;
  WKSecurityOrigin* origin = message.frameInfo.securityOrigin;
  std::string page = str(origin.protocol) + "://" + str(origin.host) + "/";
  if (self.options->onMessage) self.options->onMessage(str((NSString*)message.body), page);
}
@end

// Keeps the page on its own origin and hides instead of closing.
@interface TRWindowDelegate : NSObject <WKNavigationDelegate, NSWindowDelegate>
@end

@implementation TRWindowDelegate
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decide {
  bool ours = tr::desktop::isWindowURL(str(action.request.URL.absoluteString)) && action.targetFrame != nil;
  decide(ours ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}
- (BOOL)windowShouldClose:(NSWindow*)window {
  [window orderOut:nil];  // closing never ends the app
  return NO;
}
@end

// The top strip of the window moves it, as a title bar would: the page
// reaches under the transparent title bar.
@interface TRDragStrip : NSView
@end

@implementation TRDragStrip
- (BOOL)mouseDownCanMoveWindow {
  return YES;
}
- (void)mouseDown:(NSEvent*)event {
  if (event.clickCount == 2) {
    [self.window performZoom:nil];
    return;
  }
  [self.window performWindowDragWithEvent:event];
}
@end

@interface TRAppDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic) const ShellOptions* options;
@end

@implementation TRAppDelegate
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)app {
  return NO;
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)app hasVisibleWindows:(BOOL)visible {
  if (self.options->onReopen) self.options->onReopen();
  return YES;
}
@end

// A menu item's action.
@interface TRMenuAction : NSObject
- (instancetype)initWithAction:(std::function<void()>)action;
- (void)run:(id)sender;
@end

@implementation TRMenuAction {
  std::function<void()> _action;
}
- (instancetype)initWithAction:(std::function<void()>)action {
  if ((self = [super init])) _action = std::move(action);
  return self;
}
- (void)run:(id)sender {
  if (_action) _action();
}
@end

namespace tr::desktop {

namespace {

class DarwinShell : public Shell {
 public:
  explicit DarwinShell(ShellOptions opts) : opts_(std::move(opts)) {}

  void init() {
    app_ = [NSApplication sharedApplication];
    appDelegate_ = [TRAppDelegate new];
    appDelegate_.options = &opts_;
    app_.delegate = appDelegate_;
    [app_ setActivationPolicy:NSApplicationActivationPolicyRegular];
    createWindow();
    createStatusItem();
    [app_ activateIgnoringOtherApps:YES];
  }

  Error run() override {
    [app_ run];
    return Error();
  }

  // stop: rather than terminate:, so that run() returns and the app can end
  // its tasks; the event after it wakes the loop to notice.
  void quit() override {
    onMain(^{
      [NSApp stop:nil];
      NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined location:NSZeroPoint modifierFlags:0
                                        timestamp:0 windowNumber:0 context:nil subtype:0 data1:0 data2:0];
      [NSApp postEvent:wake atStart:YES];
    });
  }

  void showWindow() override {
    NSWindow* window = window_;
    WKWebView* view = view_;
    onMain(^{
      [NSApp activateIgnoringOtherApps:YES];
      [window makeKeyAndOrderFront:nil];
      [window makeFirstResponder:view];
    });
  }

  void runScript(const std::string& js) override {
    WKWebView* view = view_;
    NSString* script = ns(js);
    onMain(^{
      [view evaluateJavaScript:script completionHandler:nil];
    });
  }

  void setTooltip(const std::string& text) override {
    NSStatusItem* item = statusItem_;
    NSString* tip = ns(text);
    onMain(^{
      item.button.toolTip = tip;
    });
  }

  void setMenu(std::vector<MenuEntry> entries) override {
    NSMenu* menu = menu_;
    auto shared = std::make_shared<std::vector<MenuEntry>>(std::move(entries));
    onMain(^{
      [menu removeAllItems];
      for (const MenuEntry& e : *shared) {
        if (e.separator) {
          [menu addItem:[NSMenuItem separatorItem]];
          continue;
        }
        NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:ns(e.label) action:nil keyEquivalent:@""];
        if (e.action) {
          TRMenuAction* target = [[TRMenuAction alloc] initWithAction:e.action];
          item.target = target;
          item.representedObject = target;  // the item keeps its target alive
          item.action = @selector(run:);
        }
        item.enabled = e.enabled;
        [menu addItem:item];
      }
    });
  }

  void alert(const std::string& title, const std::string& message) override {
    NSString* t = ns(title);
    NSString* m = ns(message);
    onMain(^{
      NSAlert* alert = [NSAlert new];
      alert.alertStyle = NSAlertStyleCritical;
      alert.messageText = t;
      alert.informativeText = m;
      [alert addButtonWithTitle:@"OK"];
      [NSApp activateIgnoringOtherApps:YES];
      [alert runModal];
    });
  }

  void evaluate(const std::string& js, std::function<void(Result<std::string>)> done) override {
    WKWebView* view = view_;
    NSString* script = ns(js);
    auto cb = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
    onMain(^{
      [view evaluateJavaScript:script
             completionHandler:^(id result, NSError* error) {
               if (error != nil) {
                 (*cb)(Error(str(error.localizedDescription)));
               } else if ([result isKindOfClass:[NSString class]]) {
                 (*cb)(str((NSString*)result));
               } else {
                 (*cb)(result != nil ? str([result description]) : std::string("undefined"));
               }
             }];
    });
  }

  void windowVisible(std::function<void(bool)> done) override {
    NSWindow* window = window_;
    auto cb = std::make_shared<std::function<void(bool)>>(std::move(done));
    onMain(^{
      (*cb)(window.isVisible);
    });
  }

  void screenshot(const std::string& path, std::function<void(Error)> done) override {
    WKWebView* view = view_;
    NSString* file = ns(path);
    auto cb = std::make_shared<std::function<void(Error)>>(std::move(done));
    onMain(^{
      [view takeSnapshotWithConfiguration:nil
                        completionHandler:^(NSImage* image, NSError* error) {
                          if (image == nil) {
                            (*cb)(Error("taking a picture of the window: " + str(error.localizedDescription)));
                            return;
                          }
                          NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithData:image.TIFFRepresentation];
                          NSData* png = [rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
                          (*cb)([png writeToFile:file atomically:YES] ? Error() : Error("writing " + str(file)));
                        }];
    });
  }

  void pressClose() override {
    NSWindow* window = window_;
    onMain(^{
      [window performClose:nil];
    });
  }

  void menuLines(std::function<void(std::vector<std::string>)> done) override {
    NSMenu* menu = menu_;
    auto cb = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(done));
    onMain(^{
      std::vector<std::string> lines;
      for (NSMenuItem* item in menu.itemArray) {
        if (item.isSeparatorItem) lines.push_back("-");
        else lines.push_back(std::string(item.enabled ? "" : "(x) ") + str(item.title));
      }
      (*cb)(lines);
    });
  }

  void clickMenuItem(const std::string& label) override {
    NSMenu* menu = menu_;
    NSString* title = ns(label);
    onMain(^{
      NSInteger i = [menu indexOfItemWithTitle:title];
      if (i >= 0 && [menu itemAtIndex:i].enabled) [menu performActionForItemAtIndex:i];
    });
  }

 private:
  void createWindow();
  void createStatusItem();

  ShellOptions opts_;
  NSApplication* app_ = nil;
  TRAppDelegate* appDelegate_ = nil;
  TRWindowDelegate* windowDelegate_ = nil;
  TRSchemeHandler* scheme_ = nil;
  TRMessageHandler* messages_ = nil;
  NSWindow* window_ = nil;
  WKWebView* view_ = nil;
  NSStatusItem* statusItem_ = nil;
  NSMenu* menu_ = nil;
};

void DarwinShell::createWindow() {
  const WindowSettings& w = opts_.window;
  WKWebViewConfiguration* config = [WKWebViewConfiguration new];
  scheme_ = [TRSchemeHandler new];
  scheme_.options = &opts_;
  [config setURLSchemeHandler:scheme_ forURLScheme:@(kWindowScheme)];
  messages_ = [TRMessageHandler new];
  messages_.options = &opts_;
  [config.userContentController addScriptMessageHandler:messages_ name:@"tessaroute"];
  if (w.devTools) [config.preferences setValue:@YES forKey:@"developerExtrasEnabled"];

  NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                            NSWindowStyleMaskResizable | NSWindowStyleMaskFullSizeContentView;
  window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, w.width, w.height)
                                        styleMask:style
                                          backing:NSBackingStoreBuffered
                                            defer:NO];
  window_.releasedWhenClosed = NO;
  window_.title = ns(w.title);
  window_.contentMinSize = NSMakeSize(w.minWidth, w.minHeight);
  window_.backgroundColor = [NSColor colorWithSRGBRed:w.red / 255.0 green:w.green / 255.0 blue:w.blue / 255.0
                                                alpha:w.alpha / 255.0];
  window_.titlebarAppearsTransparent = YES;
  window_.titleVisibility = NSWindowTitleHidden;
  // An empty toolbar insets the window buttons; its line is hidden.
  window_.toolbar = [[NSToolbar alloc] initWithIdentifier:ns(w.name)];
  window_.titlebarSeparatorStyle = NSTitlebarSeparatorStyleNone;
  windowDelegate_ = [TRWindowDelegate new];
  window_.delegate = windowDelegate_;

  view_ = [[WKWebView alloc] initWithFrame:window_.contentView.bounds configuration:config];
  view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
  view_.navigationDelegate = windowDelegate_;
  [view_ setValue:@NO forKey:@"drawsBackground"];  // the window's colour shows until the page paints
  if (@available(macOS 13.3, *)) view_.inspectable = w.devTools;
  [window_.contentView addSubview:view_];

  NSRect bounds = window_.contentView.bounds;
  TRDragStrip* strip = [[TRDragStrip alloc]
      initWithFrame:NSMakeRect(0, bounds.size.height - w.dragHeight, bounds.size.width, w.dragHeight)];
  strip.autoresizingMask = NSViewWidthSizable | NSViewMinYMargin;
  [window_.contentView addSubview:strip positioned:NSWindowAbove relativeTo:view_];

  [window_ center];
  [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(w.startURL)]]];
  if (!w.hidden) [window_ makeKeyAndOrderFront:nil];
}

void DarwinShell::createStatusItem() {
  statusItem_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
  NSData* png = [NSData dataWithBytes:opts_.trayIconPNG.data() length:opts_.trayIconPNG.size()];
  NSImage* image = [[NSImage alloc] initWithData:png];
  image.size = NSMakeSize(18, 18);  // 36 pixels drawn at twice the scale
  [image setTemplate:YES];          // the system tints it for light and dark menu bars
  statusItem_.button.image = image;
  statusItem_.button.toolTip = ns(opts_.appName);
  menu_ = [NSMenu new];
  menu_.autoenablesItems = NO;
  statusItem_.menu = menu_;
}

}  // namespace

Result<std::unique_ptr<Shell>> createShell(ShellOptions opts) {
  auto shell = std::make_unique<DarwinShell>(std::move(opts));
  shell->init();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace tr::desktop
