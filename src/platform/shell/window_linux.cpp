// Linux backend of the main window: GTK 3 and WebKitGTK 4.1.
//
// Threads: GTK runs on the thread that calls RunWindowWith. Everything that
// touches a widget happens there; other threads hand work over through
// gtkthread::Post. Calls from the page are handed to WindowHooks::Call, which
// runs them elsewhere; their replies come back through Post.
#include <EGL/egl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/build_settings.hpp"
#include "desktop/assets.hpp"
#include "platform/instance/instance.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/gtk_thread.hpp"
#include "platform/shell/startup_marks.hpp"
#include "platform/shell/window.hpp"
#include "platform/shell/window_rules.hpp"
#include "platform/tray/icons.hpp"

namespace lunvar::platform::shell {

namespace json = boost::json;

namespace {

constexpr char kTitle[] = "Lunvar客户端";
constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr int kMinWidth = 940;
constexpr int kMinHeight = 640;
// Memory the web process may hold before it gives caches back (MiB).
constexpr guint kWebMemoryLimitMiB = 96;
constexpr GdkRGBA kBackground{15 / 255.0, 17 / 255.0, 21 / 255.0, 1.0};
constexpr char kBackgroundCSS[] = "window { background-color: #0F1115; }";
constexpr char kScheme[] = "lunvar";
constexpr char kHome[] = "lunvar://app/";
constexpr char kClosed[] = "窗口已关闭";
constexpr auto kNotifyTimeout = std::chrono::seconds(5);
// The interface's font stacks name families of Windows and macOS before the
// ones Linux has; each family the system lacks costs the web process
// fontconfig searches before the first paint (about 0.2 s here). The window's
// stacks are the same without those families, so what is drawn stays as it was.
constexpr char kLinuxFontStacks[] = R"CSS(html:root {
  --sans: Inter, 'Noto Sans CJK SC', system-ui, sans-serif;
  --mono: 'JetBrains Mono', 'Noto Sans Mono CJK SC', monospace;
})CSS";
// Start-up marks from the page, only while they are written: the document's
// start, the bundle run, the dashboard in the document and its first frame.
constexpr char kMarksHandler[] = "lunvarStartup";
constexpr char kMarksScript[] = R"JS((() => {
  const post = (step) => window.webkit.messageHandlers.lunvarStartup.postMessage(step);
  post('page: document start');
  document.addEventListener('DOMContentLoaded', () => post('page: bundle run'));
  new MutationObserver((_, observer) => {
    if (!document.querySelector('.page.dashboard')) return;
    observer.disconnect();
    post('page: dashboard in document');
    requestAnimationFrame(() => post('page: dashboard frame'));
  }).observe(document, { childList: true, subtree: true });
})();)JS";

void Report(const std::string& text) {
  std::fprintf(stderr, "lunvar window: %s\n", text.c_str());
}

// Runs the body of a C callback; nothing thrown leaves it.
template <class F>
void Guard(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    Report(std::string(where) + ": " + e.what());
  } catch (...) {
    Report(std::string(where) + ": unknown error");
  }
}

template <class R, class F>
R GuardOr(R fallback, const char* where, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    Report(std::string(where) + ": " + e.what());
  } catch (...) {
    Report(std::string(where) + ": unknown error");
  }
  return fallback;
}

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A file dialog's answer, waited for by the thread that asked.
class DialogWait {
 public:
  void Finish(Result<std::string> r) {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(r);
    cv_.notify_all();
  }
  Result<std::string> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> result_;
};

// Held by the posted work that opens a dialog: when that work is dropped
// without running (the window closed first), the waiter still gets an answer.
struct DialogTicket {
  std::shared_ptr<DialogWait> wait;
  ~DialogTicket() {
    if (wait) wait->Finish(Error(kClosed));
  }
};

// The window's state. Fields below "GTK thread only" are touched only there.
struct Core {
  WindowHooks* hooks = nullptr;
  std::function<const desktop::Asset*(std::string_view)> findAsset;
  desktop::Shell* shell = nullptr;

  // The hooks object lives only while RunWindowWith runs; a close asked for
  // from another thread after that must not reach it.
  std::mutex hooksMu;
  bool hooksLive = true;

  // GTK thread only.
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool activated = false;
  guint pressButton = 0;
  guint32 pressTime = GDK_CURRENT_TIME;
  PinchGuard<GdkEventSequence*> pinch;
  Edge cursorEdge = Edge::None;
  int reloads = 0;
  bool dashboardFramed = false;  // the page's dashboard frame mark came
  std::vector<std::pair<GtkFileChooserNative*, std::shared_ptr<DialogWait>>> dialogs;
  std::unique_ptr<instance::Lock> lock;
  guint lockWatch = 0;
  std::vector<guint> signalWatches;
  std::thread startup;

  // The close check; false when the hooks are gone.
  bool AskBeforeClose() {
    std::lock_guard lk(hooksMu);
    if (!hooksLive) return false;
    return GuardOr(false, "beforeClose", [&] { return hooks->BeforeClose(); });
  }
};

// An environment variable set for a while, then put back as it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// GTK's start without GL. The window paints without it (hardware
// acceleration never), yet GDK probes GLX when it opens the display and
// WebKit's side in this process opens an EGL display for the web view: each
// loads Mesa's software rasteriser and LLVM (together about 55 MiB and a
// tenth of a second here) for nothing. GDK_GL=disable keeps GDK off GLX; EGL
// reads its list of vendors once, at its first call, so making that call with
// an empty list leaves this process without an EGL vendor, and WebKit paints
// as it does anyway. Both variables are put back at once: the web process
// needs EGL, and programs opened from the window should get the user's
// environment.
// Both are set and put back before the program starts its threads
// (PrepareDisplay); GTK's start itself starts none.
bool InitGtkWithoutGL() {
  ScopedVariable gdk("GDK_GL", "disable");
  ScopedVariable vendors("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  return gtk_init_check(nullptr, nullptr);
}

// The page's scripts run in JavaScriptCore's interpreter: the interface's
// scripts are small, and without the JIT the web process holds about 15 MiB
// less at the same paint time (bench/README.md). JavaScriptCore takes its
// options from the environment, which the web process inherits: set once,
// before the program has other threads, unless the user chose a value.
constexpr char kJitVariable[] = "JSC_useJIT";
bool jitVariableOurs = false;

void RunScriptsWithoutJIT() {
  if (std::getenv(kJitVariable)) return;
  ::setenv(kJitVariable, "0", 0);
  jitVariableOurs = true;
}

// ---- GTK thread ----------------------------------------------------------

void Evaluate(Core& c, const std::string& script);

void FinishDialogs(Core& c) {
  auto dialogs = std::move(c.dialogs);
  c.dialogs.clear();
  for (auto& [dialog, wait] : dialogs) {
    wait->Finish(std::string());  // as if cancelled
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  }
}

// Closes the window for good; the application ends with its last window.
void CloseNow(Core& c) {
  FinishDialogs(c);
  if (c.window) gtk_widget_destroy(GTK_WIDGET(c.window));
}

void HideWindow(Core& c) {
  if (c.window) gtk_widget_hide(GTK_WIDGET(c.window));
}

// A close asked for on the GTK thread (the window manager, the page).
void RequestClose(Core& c) {
  if (c.AskBeforeClose())
    HideWindow(c);
  else
    CloseNow(c);
}

void StartDrag(Core& c) {
  if (!c.window) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(c.window));
  if (!gw) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  const guint button = c.pressButton ? c.pressButton : 1;
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  // The page asks on mouse-down; when the button is up again by the time the
  // request arrives, a move would follow the pointer with no button held.
  if (button > 5 || !(mask & (GDK_BUTTON1_MASK << (button - 1)))) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(c.window, static_cast<gint>(button), x, y, c.pressTime);
}

void DoWindowOp(Core& c, WindowOp op) {
  if (!c.window) return;
  switch (op) {
    case WindowOp::Minimise:
      gtk_window_iconify(c.window);
      break;
    case WindowOp::ToggleMaximise:
      if (gtk_window_is_maximized(c.window))
        gtk_window_unmaximize(c.window);
      else
        gtk_window_maximize(c.window);
      break;
    case WindowOp::Close:
      RequestClose(c);
      break;
    case WindowOp::StartDrag:
      StartDrag(c);
      break;
  }
}

void OnEvaluated(GObject* source, GAsyncResult* result, gpointer) {
  Guard("evaluate", [&] {
    GError* raw = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    GErrorPtr err(raw);
    if (value) g_object_unref(value);
    if (err) Report(std::string("script failed: ") + err->message);
  });
}

void Evaluate(Core& c, const std::string& script) {
  if (!c.view) return;
  webkit_web_view_evaluate_javascript(c.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, OnEvaluated, nullptr);
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("page message", [&] {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) {
      Report("page message is not a text");
      return;
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    auto message = ParseMessage(text ? text.get() : "");
    if (!message) {
      Report(message.error().text());
      return;
    }
    if (auto* op = std::get_if<WindowOp>(&*message)) {
      DoWindowOp(c, *op);
      return;
    }
    if (auto* bad = std::get_if<BadCall>(&*message)) {
      Report(bad->error);
      Evaluate(c, ReceiveScript(ReplyMessage(*bad)));
      return;
    }
    auto& call = std::get<PageCall>(*message);
    PageCall header{call.id, call.doc, {}, {}};
    // Replies are built on the thread that finished the call and evaluated
    // here. `done` may outlive this window; the core of it stays alive.
    startup::Mark("bridge: first call");
    auto done = [core = &c, header](Result<json::value> r) {
      std::string script = ReceiveScript(ReplyMessage(header, r));
      gtkthread::Post([core, script = std::move(script)] {
        startup::Mark("bridge: first reply");
        Evaluate(*core, script);
      });
    };
    try {
      c.hooks->Call(std::move(call.method), std::move(call.args), done);
    } catch (const std::exception& e) {
      done(Error(e.what()));
    }
  });
}

// The page's own marks: only its steps ("page: ..."), short.
void OnStartupMark(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("start-up mark", [&] {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    const std::string_view step = text ? text.get() : "";
    if (!step.starts_with("page: ") || step.size() > 40) return;
    startup::Mark(step);
    if (step == "page: dashboard frame") c.dashboardFramed = true;
  });
}

gboolean OnViewDrawn(GtkWidget*, cairo_t*, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("start-up mark", [&] {
    startup::Mark("view: first draw");
    if (c.dashboardFramed) startup::Mark("view: dashboard drawn");
  });
  return FALSE;
}

gboolean OnWindowMapped(GtkWidget*, GdkEvent*, gpointer) {
  Guard("start-up mark", [] { startup::Mark("window: mapped"); });
  return FALSE;
}

void MarkLoad(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      startup::Mark("page: load started");
      break;
    case WEBKIT_LOAD_COMMITTED:
      startup::Mark("page: load committed");
      break;
    case WEBKIT_LOAD_FINISHED:
      startup::Mark("page: load finished");
      break;
    default:
      break;
  }
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  Guard("start-up mark", [&] { MarkLoad(event); });
}

// Connects the start-up marks when they are written.
void WatchStartup(Core& c, WebKitUserContentManager* content, WebKitWebView* view) {
  if (!startup::Enabled()) return;
  WebKitUserScript* script =
      webkit_user_script_new(kMarksScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-received::") + kMarksHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnStartupMark), &c);
  webkit_user_content_manager_register_script_message_handler(content, kMarksHandler);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(OnViewDrawn), &c);
}

void WatchMapping(GtkWindow* window) {
  if (startup::Enabled())
    g_signal_connect(window, "map-event", G_CALLBACK(OnWindowMapped), nullptr);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("page request", [&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const desktop::Asset* asset = nullptr;
    if (uri && (g_str_has_prefix(uri, kHome) || std::strcmp(uri, "lunvar://app") == 0))
      asset = c.findAsset(path ? path : "/");
    std::string_view body = asset ? asset->body : std::string_view();
    GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        body.data(), static_cast<gssize>(body.size()), nullptr));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    if (asset) {
      webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
      // The type without its parameters: WebKit takes it as the MIME type.
      std::string type(asset->contentType.substr(0, asset->contentType.find(';')));
      webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    } else {
      webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  });
}

bool IsWebAddress(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

void OpenExternal(const char* uri) {
  // The browser gets the user's environment, without the page's script setting.
  GRef<GAppLaunchContext> context(g_app_launch_context_new());
  if (jitVariableOurs) g_app_launch_context_unsetenv(context.get(), kJitVariable);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, context.get(), &raw)) {
    GErrorPtr err(raw);
    Report(std::string("cannot open ") + uri + ": " + (err ? err->message : "unknown error"));
  }
}

// The page stays on its own origin; a link to the web that the user clicked
// opens in the browser instead.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  return GuardOr(FALSE, "navigation", [&]() -> gboolean {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool ours =
        uri && (g_str_has_prefix(uri, kHome) || std::strcmp(uri, "lunvar://app") == 0);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (IsWebAddress(uri) && webkit_navigation_action_is_user_gesture(action)) OpenExternal(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

// Only text fields and selections get a context menu (cut, copy, paste).
gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                       gpointer) {
  return !(webkit_hit_test_result_context_is_editable(hit) ||
           webkit_hit_test_result_context_is_selection(hit));
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("web process", [&] {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    Report(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web process ran out of memory"
                                                              : "web process crashed");
    if (c.reloads++ < 3) webkit_web_view_load_uri(view, kHome);
  });
}

bool CanResize(Core& c) {
  if (!c.window) return false;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(c.window));
  if (!gw) return false;
  auto state = gdk_window_get_state(gw);
  return !(state &
           (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
}

std::optional<GdkWindowEdge> ToGdk(Edge e) {
  switch (e) {
    case Edge::North:
      return GDK_WINDOW_EDGE_NORTH;
    case Edge::South:
      return GDK_WINDOW_EDGE_SOUTH;
    case Edge::East:
      return GDK_WINDOW_EDGE_EAST;
    case Edge::West:
      return GDK_WINDOW_EDGE_WEST;
    case Edge::NorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case Edge::NorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case Edge::SouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case Edge::SouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case Edge::None:
      break;
  }
  return std::nullopt;
}

const char* CursorName(Edge e) {
  switch (e) {
    case Edge::North:
      return "n-resize";
    case Edge::South:
      return "s-resize";
    case Edge::East:
      return "e-resize";
    case Edge::West:
      return "w-resize";
    case Edge::NorthWest:
      return "nw-resize";
    case Edge::NorthEast:
      return "ne-resize";
    case Edge::SouthWest:
      return "sw-resize";
    case Edge::SouthEast:
      return "se-resize";
    case Edge::None:
      break;
  }
  return nullptr;
}

Edge EdgeOf(GtkWidget* view, double x, double y) {
  return EdgeAt(x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
}

gboolean OnButtonPress(GtkWidget* view, GdkEventButton* event, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  return GuardOr(FALSE, "button press", [&]() -> gboolean {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    c.pressButton = event->button;
    c.pressTime = event->time;
    if (event->button != GDK_BUTTON_PRIMARY || !CanResize(c)) return FALSE;
    auto edge = ToGdk(EdgeOf(view, event->x, event->y));
    if (!edge) return FALSE;
    gtk_window_begin_resize_drag(c.window, *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;
  });
}

gboolean OnMotion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  return GuardOr(FALSE, "motion", [&]() -> gboolean {
    constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
    Edge edge = Edge::None;
    if (!(event->state & kButtons) && CanResize(c)) edge = EdgeOf(view, event->x, event->y);
    GdkWindow* gw = gtk_widget_get_window(view);
    if (edge == Edge::None) {
      if (c.cursorEdge != Edge::None && gw) gdk_window_set_cursor(gw, nullptr);
      c.cursorEdge = Edge::None;
      return FALSE;
    }
    if (edge != c.cursorEdge && gw) {
      GRef<GdkCursor> cursor(
          gdk_cursor_new_from_name(gdk_window_get_display(gw), CursorName(edge)));
      gdk_window_set_cursor(gw, cursor.get());
    }
    c.cursorEdge = edge;
    return TRUE;  // the page does not see the pointer on the border
  });
}

// No zooming by pinching: touchpad pinches are dropped, and a touch screen
// only ever shows the web view one finger.
gboolean OnViewEvent(GtkWidget*, GdkEvent* event, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  using Phase = PinchGuard<GdkEventSequence*>::Phase;
  switch (event->type) {
    case GDK_TOUCHPAD_PINCH:
      return TRUE;
    case GDK_TOUCH_BEGIN:
      return !c.pinch.Pass(Phase::Begin, event->touch.sequence);
    case GDK_TOUCH_UPDATE:
      return !c.pinch.Pass(Phase::Update, event->touch.sequence);
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      return !c.pinch.Pass(Phase::End, event->touch.sequence);
    default:
      return FALSE;
  }
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("close", [&] { RequestClose(c); });
  return TRUE;  // RequestClose destroys the window itself when it closes
}

void OnDestroy(GtkWidget*, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  c.window = nullptr;
  c.view = nullptr;
}

void SetIcons(GtkWindow* window) {
  GList* list = nullptr;
  for (const char* name :
       {"/lunvar-16.png", "/lunvar-32.png", "/lunvar-48.png", "/lunvar-256.png"}) {
    const desktop::Asset* icon = icons::FindIcon(name);
    if (!icon) continue;
    GRef<GInputStream> in(g_memory_input_stream_new_from_data(
        icon->body.data(), static_cast<gssize>(icon->body.size()), nullptr));
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr))
      list = g_list_append(list, pixbuf);
  }
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

// The window's frame, without its content.
GtkWindow* MakeWindow(Core& c) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kBackgroundCSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(c.app));
  gtk_window_set_title(window, kTitle);
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  SetIcons(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), &c);
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), &c);
  return window;
}

// The web view, with the page asked for: the web process starts from here.
WebKitWebView* MakeWebView(Core& c) {
  // Memory: the web process gives memory back under a limit of its own, and
  // keeps the caches of a single-page viewer (the interface is embedded, no
  // browsing history to keep).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  GRef<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  startup::Mark("window: web context made");
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context.get(), kScheme, OnSchemeRequest, &c, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string bridge(BridgeScript());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  WebKitUserStyleSheet* fonts =
      webkit_user_style_sheet_new(kLinuxFontStacks, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content.get(), fonts);
  webkit_user_style_sheet_unref(fonts);
  const std::string signal = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(OnScriptMessage), &c);
  webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandler);

  const bool devtools = std::getenv("LUNVAR_DEVTOOLS") != nullptr;
  GRef<WebKitSettings> settings(webkit_settings_new());
  g_object_set(settings.get(), "enable-back-forward-navigation-gestures", FALSE,
               "enable-developer-extras", devtools, "enable-write-console-messages-to-stdout",
               devtools, "javascript-can-open-windows-automatically", FALSE,
               // Painted without GL compositing: a dashboard needs no 3D layers, and GL
               // (a software rasteriser where there is no GPU) costs both processes a
               // thread per core and hundreds of MiB.
               "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));
  startup::Mark("window: web view made");
  webkit_web_view_set_background_color(view, &kBackground);
  gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                              GDK_TOUCH_MASK | GDK_TOUCHPAD_GESTURE_MASK);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), &c);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), &c);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &c);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), &c);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(OnMotion), &c);
  g_signal_connect(view, "event", G_CALLBACK(OnViewEvent), &c);

  WatchStartup(c, content.get(), view);
  c.view = view;
  webkit_web_view_load_uri(view, kHome);
  startup::Mark("window: page asked for");
  return view;
}

void BuildWindow(Core& c) {
  // The page first, so that the web process starts while the window is made.
  WebKitWebView* view = MakeWebView(c);
  GtkWindow* window = MakeWindow(c);
  WatchMapping(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  c.window = window;
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

void OnActivate(GtkApplication*, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("activate", [&] {
    if (c.activated) {
      c.hooks->SecondLaunch();
      return;
    }
    c.activated = true;
    BuildWindow(c);
    startup::Mark("window: built");
    c.startup =
        std::thread([core = &c] { Guard("startup", [&] { core->hooks->Startup(core->shell); }); });
  });
}

// SIGTERM (logout, kill) and SIGINT end the program as a quit does: the
// window closes without the close check (nothing to hide into), the loop
// ends and shutdown runs.
gboolean OnTerminate(gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("terminate", [&] {
    CloseNow(c);
    if (c.app) g_application_quit(G_APPLICATION(c.app));
  });
  return G_SOURCE_CONTINUE;
}

gboolean OnKnock(gint, GIOCondition, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  Guard("second launch", [&] {
    if (c.lock && c.lock->Serve()) c.hooks->SecondLaunch();
  });
  return G_SOURCE_CONTINUE;
}

// ---- any thread ------------------------------------------------------------

class WebShell final : public desktop::Shell {
 public:
  explicit WebShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void Show() override {
    gtkthread::Invoke([c = core_] {
      if (!c->window) return;
      gtk_widget_show(GTK_WIDGET(c->window));
      gtk_window_present(c->window);
    });
  }
  void Hide() override {
    gtkthread::Invoke([c = core_] { HideWindow(*c); });
  }
  void Restore() override {
    gtkthread::Invoke([c = core_] {
      if (c->window) gtk_window_deiconify(c->window);
    });
  }
  void RequestQuit() override {
    // The close check runs on the thread that asks.
    if (core_->AskBeforeClose())
      gtkthread::Invoke([c = core_] { HideWindow(*c); });
    else
      gtkthread::Invoke([c = core_] { CloseNow(*c); });
  }
  void Emit(const std::string& event, json::array args) override {
    std::string script = ReceiveScript(EventMessage(event, std::move(args)));
    gtkthread::Post([c = core_, script = std::move(script)] { Evaluate(*c, script); });
  }
  Result<std::string> SaveFileDialog(const desktop::FileDialog& dialog) override {
    return RunDialog(dialog, true);
  }
  Result<std::string> OpenFileDialog(const desktop::FileDialog& dialog) override {
    return RunDialog(dialog, false);
  }
  Status SetClipboard(const std::string& text) override {
    bool ran = gtkthread::RunAndWait([&] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);  // kept after the program ends
    });
    if (!ran) return Error(kClosed);
    return {};
  }
  void OpenURL(const std::string& url) override {
    // Only web addresses: nothing else is ours to hand to the system.
    if (!IsWebAddress(url.c_str())) {
      Report("not a web address: " + url);
      return;
    }
    gtkthread::Post([url] { OpenExternal(url.c_str()); });
  }

 private:
  Result<std::string> RunDialog(const desktop::FileDialog& dialog, bool save) {
    if (gtkthread::OnGtkThread()) return Error("file dialogs cannot wait on the window's thread");
    auto wait = std::make_shared<DialogWait>();
    auto ticket = std::make_shared<DialogTicket>();
    ticket->wait = wait;
    gtkthread::Post([c = core_, dialog, save, ticket] {
      OpenDialog(*c, dialog, save, std::exchange(ticket->wait, nullptr));
    });
    ticket.reset();
    return wait->Wait();
  }

  static void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    Core& c = *static_cast<Core*>(data);
    Guard("file dialog", [&] {
      auto it = std::find_if(c.dialogs.begin(), c.dialogs.end(),
                             [&](const auto& d) { return GTK_NATIVE_DIALOG(d.first) == dialog; });
      if (it == c.dialogs.end()) return;
      auto [native, wait] = *it;
      c.dialogs.erase(it);
      std::string path;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
          path = name;
          g_free(name);
        }
      }
      wait->Finish(std::move(path));
      g_object_unref(native);
    });
  }

  static void OpenDialog(Core& c, const desktop::FileDialog& d, bool save,
                         std::shared_ptr<DialogWait> wait) {
    if (!c.window) {
      wait->Finish(Error(kClosed));
      return;
    }
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        d.title.c_str(), c.window,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!d.defaultName.empty()) gtk_file_chooser_set_current_name(chooser, d.defaultName.c_str());
    }
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      size_t start = 0;
      while (start <= f.pattern.size()) {
        size_t end = f.pattern.find(';', start);
        if (end == std::string::npos) end = f.pattern.size();
        std::string one = f.pattern.substr(start, end - start);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    c.dialogs.emplace_back(native, std::move(wait));
    g_signal_connect(native, "response", G_CALLBACK(OnResponse), &c);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  std::shared_ptr<Core> core_;
};

// The application keeps the shell's address and may use it from its worker
// threads until it is destroyed itself, after the window has gone: shells
// live as long as the process.
WebShell* KeepShell(std::shared_ptr<Core> core) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<WebShell>> shells;
  std::lock_guard lock(mu);
  shells.push_back(std::make_unique<WebShell>(std::move(core)));
  return shells.back().get();
}

}  // namespace

bool PrepareDisplay() {
  static const bool displayed = [] {
    // The program's name for the desktop (the window class, the entry it
    // belongs to), before GTK's start takes the class from it.
    g_set_prgname("lunvar-desk");
    g_set_application_name(kTitle);
    startup::Mark("window: start");
    RunScriptsWithoutJIT();
    const bool opened = InitGtkWithoutGL();
    startup::Mark("window: gtk_init");
    return opened;
  }();
  return displayed;
}

Status RunWindowWith(WindowHooks& hooks, WindowOptions options) {
  auto core = std::make_shared<Core>();
  core->hooks = &hooks;
  core->findAsset =
      options.findAsset
          ? std::move(options.findAsset)
          : std::function<const desktop::Asset*(std::string_view)>(desktop::FindAsset);
  core->shell = KeepShell(core);

  // Every way out: the window is gone, startup has returned, shutdown runs
  // once, and nobody reaches the hooks any more.
  auto finish = [&](Status status) -> Status {
    gtkthread::Detach();
    if (core->startup.joinable()) core->startup.join();
    Guard("shutdown", [&] { hooks.Shutdown(); });
    {
      std::lock_guard lock(core->hooksMu);
      core->hooksLive = false;
    }
    if (core->lockWatch) g_source_remove(core->lockWatch);
    core->lockWatch = 0;
    for (guint watch : core->signalWatches) g_source_remove(watch);
    core->signalWatches.clear();
    core->lock.reset();
    if (core->app) g_object_unref(core->app);
    core->app = nullptr;
    return status;
  };

  if (!PrepareDisplay()) {
    const char* display = std::getenv("DISPLAY");
    return finish(Error(std::string("cannot open display: ") + (display ? display : "")));
  }
  gtkthread::Attach();

  const std::string id =
      options.instanceId.empty() ? std::string(build::InstanceID) : options.instanceId;
  if (!g_application_id_is_valid(id.c_str()))
    return finish(Error("invalid application identifier: " + id));

  core->app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(core->app, "activate", G_CALLBACK(OnActivate), core.get());

  GError* raw = nullptr;
  if (!g_application_register(G_APPLICATION(core->app), nullptr, &raw)) {
    GErrorPtr err(raw);
    Report(std::string("single instance over the session bus failed: ") +
           (err ? err->message : "unknown error"));
  }
  // No session bus: GApplication cannot tell instances apart; the lock file
  // and socket do.
  if (g_application_get_dbus_connection(G_APPLICATION(core->app)) == nullptr) {
    auto dir = instance::RuntimeDir();
    auto lock = dir ? instance::Lock::Acquire(*dir, id)
                    : Result<std::unique_ptr<instance::Lock>>(dir.error());
    if (!lock) {
      Report("single instance lock failed: " + lock.error().text());
    } else if (!(*lock)->primary()) {
      if (auto st = (*lock)->Notify(kNotifyTimeout); !st)
        Report("the running instance did not answer: " + st.error().text());
      return finish({});
    } else {
      core->lock = std::move(*lock);
      core->lockWatch = g_unix_fd_add(core->lock->fd(), G_IO_IN, OnKnock, core.get());
    }
  }

  startup::Mark("window: registered");
  for (int sig : {SIGTERM, SIGINT})
    core->signalWatches.push_back(g_unix_signal_add(sig, OnTerminate, core.get()));

  // A second instance over the bus activates the first here and returns.
  char name[] = "lunvar-desk";
  char* argv[] = {name, nullptr};
  int rc = g_application_run(G_APPLICATION(core->app), 1, argv);
  if (rc != 0) return finish(Error("window loop ended with status " + std::to_string(rc)));
  return finish({});
}

}  // namespace lunvar::platform::shell
