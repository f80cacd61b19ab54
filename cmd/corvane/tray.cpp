// The tray icon: a status-notifier item (Ayatana AppIndicator, whose menu the desktop's
// panel draws from the exported dbusmenu) with the service's state, the page, start and
// stop, start at boot, and quit. The only file that sees GTK, built into the corvane-tray
// program alone (tray_main.cpp), so the manager never loads GTK.
//
// GTK is used from the main thread alone. Everything that waits (asking systemd, probing
// the page, the elevated copy waiting for consent) runs on a thread of its own and hands
// its answer back to the main loop, so the icon and its menu never freeze.
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "daemon/daemon.hpp"
#include "host.hpp"
#include "svc/svc.hpp"
#include "tray_view.hpp"

namespace corvane::cli {

namespace {

using namespace std::chrono_literals;

// Runs fn on the main loop.
void onMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

// Where the icon's artwork lies: share/corvane/icons beside the program's bin folder
// (/usr/share/… for /usr/bin/corvane, the build tree's share for a built one).
std::string iconDir(const std::string& exe) {
  return (std::filesystem::path(exe).parent_path().parent_path() / "share" / "corvane" / "icons")
      .string();
}

// One thread that runs the tasks handed to it in order, until stopped.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() { stop(); }
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  // Lets the task under way finish, drops the rest, and joins.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      tasks_.clear();
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

class Tray {
 public:
  Tray(std::string exe, std::string addr) : exe_(std::move(exe)), addr_(std::move(addr)) {}

  void build() {
    indicator_ = app_indicator_new_with_path(
        "corvane", "corvane", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir(exe_).c_str());
    app_indicator_set_title(indicator_, kTrayTooltip);
    app_indicator_set_icon_full(indicator_, "corvane", kTrayTooltip);

    menu_ = gtk_menu_new();
    status_ = item(kTrayChecking, nullptr);
    gtk_widget_set_sensitive(status_, FALSE);
    separator();
    open_ = item(kTrayOpen.title, kTrayOpen.tooltip, [this] { clickOpen(); });
    separator();
    start_ = item(kTrayStart.title, kTrayStart.tooltip, [this] { run("start"); });
    stop_ = item(kTrayStop.title, kTrayStop.tooltip, [this] { run("stop"); });
    boot_ = gtk_check_menu_item_new_with_label(kTrayBoot.title);
    attach(boot_, kTrayBoot.tooltip, [this] { clickBoot(); });
    separator();
    quit_ = item(kTrayQuit.title, kTrayQuit.tooltip, [this] { stopAndQuit(); });
    for (GtkWidget* w : {open_, start_, stop_, boot_}) gtk_widget_set_sensitive(w, FALSE);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    g_timeout_add(
        3000,
        [](gpointer self) -> gboolean {
          static_cast<Tray*>(self)->refresh();
          return G_SOURCE_CONTINUE;
        },
        this);
    refresh();
  }

  // Waits for the work still under way once the main loop has ended.
  void join() {
    refresher_.stop();
    actor_.stop();
  }

 private:
  using Action = std::function<void()>;

  GtkWidget* item(const char* title, const char* tooltip, Action on = nullptr) {
    GtkWidget* w = gtk_menu_item_new_with_label(title);
    attach(w, tooltip, std::move(on));
    return w;
  }

  void attach(GtkWidget* w, const char* tooltip, Action on) {
    if (tooltip != nullptr) gtk_widget_set_tooltip_text(w, tooltip);
    if (on) {
      actions_.push_back(std::make_unique<Action>(std::move(on)));
      g_signal_connect(w, "activate",
                       G_CALLBACK(+[](GtkMenuItem*, gpointer a) { (*static_cast<Action*>(a))(); }),
                       actions_.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }

  void separator() { gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new()); }

  void setStatus(const std::string& title) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_), title.c_str());
  }

  // Asks systemd and the page on a thread of its own, then shows the answer. A refresh
  // still under way when the next is due is not doubled.
  void refresh() {
    if (quitting_ || std::chrono::steady_clock::now() < holdUntil_ || refreshing_.exchange(true))
      return;
    refresher_.post([this, epoch = epoch_] {
      auto state = service_.StatusNoElevation();
      std::string st = state ? *state : svc::kNotInstalled;
      bool answering = alreadyRunning(addr_).has_value();
      auto autostart = service_.AutostartOn();
      TrayView v = trayView(st, answering, autostart);
      onMain([this, v, epoch] {
        refreshing_ = false;
        // Asked before an action ended: it would hide the action's outcome at once.
        if (!quitting_ && epoch == epoch_) show(v);
      });
    });
  }

  void show(const TrayView& v) {
    setStatus(v.status);
    app_indicator_set_title(indicator_, v.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, "corvane", v.tooltip.c_str());
    gtk_widget_set_sensitive(open_, v.open);
    gtk_widget_set_sensitive(start_, v.start && !busy_);
    gtk_widget_set_sensitive(stop_, v.stop && !busy_);
    gtk_widget_set_sensitive(boot_, v.boot && !busy_);
    setBoot(v.bootChecked);
  }

  // Sets the check without it counting as a click.
  void setBoot(bool on) {
    settingBoot_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(boot_), on);
    settingBoot_ = false;
  }

  void clickOpen() { openBrowser("http://localhost" + daemon::portSuffix(addrOrDefault(addr_))); }

  void clickBoot() {
    if (settingBoot_) return;
    // GTK has already flipped the check: what it showed before the click decides.
    bool wasOn = !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(boot_));
    setBoot(wasOn);
    run(wasOn ? "autostart-off" : "autostart-on");
  }

  // The elevated copy of this program with `service verb`, one at a time: the consent
  // dialog is up meanwhile. A refusal or failure shows until the next refresh.
  void run(const std::string& verb) {
    if (busy_ || quitting_) return;
    busy_ = true;
    for (GtkWidget* w : {start_, stop_, boot_}) gtk_widget_set_sensitive(w, FALSE);
    actor_.post([this, verb] {
      auto r = svc::runElevated(exe_, {"service", verb});
      if (r) std::this_thread::sleep_for(1200ms);
      onMain([this, verb, ok = r.has_value()] {
        busy_ = false;
        ++epoch_;
        if (!ok) {
          setStatus("Could not " + verb);
          // Shown for a whole refresh period at least, not until a tick that may be near.
          holdUntil_ = std::chrono::steady_clock::now() + 2900ms;
        } else {
          refresh();
        }
      });
    });
  }

  // Stops the service when it runs (after consent), waits up to 4 s for it to stop, then
  // takes the icon away and ends the tray. Once, however often asked.
  void stopAndQuit() {
    if (quitting_) return;
    quitting_ = true;
    actor_.post([this] {
      auto state = service_.StatusNoElevation();
      if (state && *state == svc::kRunning) {
        onMain([this] { setStatus(kTrayStopping); });
        (void)svc::runElevated(exe_, {"service", "stop"});
        for (int i = 0; i < 10; ++i) {
          std::this_thread::sleep_for(400ms);
          auto now = service_.StatusNoElevation();
          if (!now || *now != svc::kRunning) break;
        }
      }
      onMain([this] {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        gtk_main_quit();
      });
    });
  }

  std::string exe_;
  std::string addr_;
  svc::Service service_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* open_ = nullptr;
  GtkWidget* start_ = nullptr;
  GtkWidget* stop_ = nullptr;
  GtkWidget* boot_ = nullptr;
  GtkWidget* quit_ = nullptr;
  std::vector<std::unique_ptr<Action>> actions_;
  // Main-loop state.
  bool busy_ = false;
  bool quitting_ = false;
  bool settingBoot_ = false;
  uint64_t epoch_ = 0;                               // actions ended so far
  std::chrono::steady_clock::time_point holdUntil_;  // no refresh before: an outcome shows
  std::atomic<bool> refreshing_{false};

  // Asking systemd and the page; the elevated actions (which wait for consent), apart, so
  // the state keeps being shown while a consent dialog is up.
  Worker refresher_;
  Worker actor_;
};

}  // namespace

Result<> runTray(const std::string& exe) {
  auto lock = claimTray(trayLockPath());
  if (!lock) {
    std::cout << kTrayAlreadyRunning << "\n";
    return {};
  }
  if (!gtk_init_check(nullptr, nullptr))
    return fail("the tray needs a desktop session: cannot open the display");
  // The service's own settings, from the folder its unit runs with; the defaults when
  // they cannot be read (no group membership, nothing installed).
  svc::Service service;
  auto settings = config::Read(service.DataDir());
  if (!settings)
    std::cerr << fmt::format("could not read the service's settings ({}): using {}\n",
                             settings.error().message(), config::kDefaultAddr);
  Tray tray(exe, settings ? settings->Addr : std::string(config::kDefaultAddr));
  tray.build();
  gtk_main();
  tray.join();
  return {};
}

}  // namespace corvane::cli
