// Linux backend of the tray icon: a StatusNotifierItem through
// libayatana-appindicator3, with its menu: the state line, a separator,
// "打开Lunvar", a separator and "退出". Show switches the picture, the title
// (the tooltip hosts show) and the state line.
//
// The indicator and its menu are GTK objects, and GTK may only be used on the
// thread that runs its loop; they are made and taken down there (through
// gtkthread). The tray's own task is the menu task: it waits for clicks and
// runs the show and quit actions, so they never run on the GTK thread.
// "Ready" means a tray host has taken the icon (the indicator's connected
// property): without one, closing the window must not hide it.
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/shell/gtk_thread.hpp"
#include "platform/tray/icon_file.hpp"
#include "platform/tray/icons.hpp"
#include "platform/tray/menu_task.hpp"
#include "platform/tray/tray.hpp"

namespace lunvar::platform::tray {

namespace {

constexpr char kIndicatorId[] = "lunvar-desk";
constexpr char kIconAsset[] = "/lunvar-48.png";

struct State {
  State(CancelToken t, std::function<void()> show, std::function<void()> quit)
      : token(std::move(t)), clicks(std::move(show), std::move(quit)) {}

  CancelToken token;
  MenuClicks clicks;

  std::atomic<bool> setUp{false};      // icon, tooltip and menu in place
  std::atomic<bool> connected{false};  // a tray host took the icon
  std::atomic<bool> closed{false};

  std::mutex mu;
  // The view last asked for (any thread, under mu).
  std::optional<View> requested;

  // GTK thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* stateItem = nullptr;
};

// Signal handlers keep the state alive as long as the object they sit on.
void ConnectSignal(gpointer object, const char* signal, GCallback handler,
                   const std::shared_ptr<State>& s) {
  g_signal_connect_data(
      object, signal, handler, new std::shared_ptr<State>(s),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
      static_cast<GConnectFlags>(0));
}

State& From(gpointer data) {
  return **static_cast<std::shared_ptr<State>*>(data);
}

void OnOpen(GtkMenuItem*, gpointer data) {
  From(data).clicks.Deliver(Click::Open);
}
void OnQuit(GtkMenuItem*, gpointer data) {
  From(data).clicks.Deliver(Click::Quit);
}
void OnConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
  From(data).connected = connected != FALSE;
}

GtkWidget* MenuItem(const char* title, const char* tooltip) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  // Kept with the entry; tray menus do not show entry tooltips.
  gtk_widget_set_tooltip_text(item, tooltip);
  return item;
}

// The compiled-in picture `asset` as a file for the tray host; "" on failure.
std::string IconPath(const std::string& asset) {
  const desktop::Asset* icon = icons::FindIcon(asset);
  if (!icon) {
    LogError("unable to write icon data to temp file", "the icon is not compiled in");
    return "";
  }
  auto file = WriteIconFile(g_get_tmp_dir(), icon->body);
  if (!file) {
    LogError("unable to write icon data to temp file", file.error().text());
    return "";
  }
  return file->string();
}

// On the GTK thread: shows the view asked for last, if the icon is up.
void Apply(State& s) {
  std::optional<View> view;
  {
    std::lock_guard lock(s.mu);
    view = s.requested;
  }
  if (!view || !s.indicator) return;
  const std::string path = IconPath(IconAsset(view->variant));
  if (!path.empty()) app_indicator_set_icon_full(s.indicator, path.c_str(), view->tooltip.c_str());
  app_indicator_set_title(s.indicator, view->tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(s.stateItem), view->stateLine.c_str());
}

// On the GTK thread.
void SetUp(const std::shared_ptr<State>& s) {
  if (s->token.Cancelled() || s->closed) return;  // closed before the icon was up

  const std::string iconPath = IconPath(kIconAsset);

  AppIndicator* indicator = app_indicator_new(
      kIndicatorId, iconPath.empty() ? "application-x-executable" : iconPath.c_str(),
      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    LogError("unable to init instance", "the indicator could not be created");
    return;
  }
  app_indicator_set_title(indicator, kTooltip);
  if (!iconPath.empty()) app_indicator_set_icon_full(indicator, iconPath.c_str(), kTooltip);

  GtkWidget* menu = gtk_menu_new();
  if (!menu) {
    LogError("unable to create menu", "gtk_menu_new failed");
    g_object_unref(indicator);
    return;
  }
  g_object_ref_sink(menu);
  GtkWidget* state = gtk_menu_item_new_with_label(kInitialState);
  gtk_widget_set_sensitive(state, FALSE);
  GtkWidget* open = MenuItem(kOpenTitle, kOpenTooltip);
  GtkWidget* quit = MenuItem(kQuitTitle, kQuitTooltip);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), state);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  ConnectSignal(open, "activate", G_CALLBACK(OnOpen), s);
  ConnectSignal(quit, "activate", G_CALLBACK(OnQuit), s);
  ConnectSignal(indicator, "connection-changed", G_CALLBACK(OnConnectionChanged), s);

  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The host's "activate" (a double or middle click, by host) opens the window.
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  s->indicator = indicator;
  s->menu = menu;
  s->stateItem = state;
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  s->connected = connected != FALSE;
  s->setUp = true;
  Apply(*s);  // a state shown before the icon was up
}

// On the GTK thread: the icon leaves the tray.
void TearDown(State& s) {
  s.setUp = false;
  s.stateItem = nullptr;
  s.connected = false;
  if (s.indicator) {
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(s.indicator);
    s.indicator = nullptr;
  }
  if (s.menu) {
    gtk_widget_destroy(s.menu);
    g_object_unref(s.menu);
    s.menu = nullptr;
  }
}

class Controller final : public Handle {
 public:
  explicit Controller(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Controller() override { Close(); }

  void Start() {
    if (s_->token.Cancelled()) return;
    menu_.Start(s_->token, std::shared_ptr<MenuClicks>(s_, &s_->clicks));
    if (!gtkthread::Post([s = s_] { Guard("set-up", [&] { SetUp(s); }); }))
      LogError("unable to init instance", "no GTK main loop is running");
  }

  bool Ready() override { return s_->setUp && s_->connected && !s_->closed; }

  void Show(const View& view) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->requested == view) return;
      s_->requested = view;
    }
    if (s_->closed) return;
    gtkthread::Post([s = s_] { Guard("show state", [&] { Apply(*s); }); });
  }

  void Close() override {
    s_->token.Cancel();
    if (!s_->closed.exchange(true)) {
      // Waits until the icon is gone. Without a GTK loop there is nothing
      // to take down: the set-up never ran, or can no longer run.
      gtkthread::RunAndWait([s = s_] { TearDown(*s); });
    }
    menu_.Join();
  }

 private:
  std::shared_ptr<State> s_;
  MenuThread menu_;
};

}  // namespace

std::unique_ptr<Handle> Start(CancelToken token, std::function<void()> show,
                              std::function<void()> quit) {
  auto state = std::make_shared<State>(token.Child(), std::move(show), std::move(quit));
  auto controller = std::make_unique<Controller>(state);
  controller->Start();
  return controller;
}

}  // namespace lunvar::platform::tray
