#include "capture_commands.hpp"

#include "app/diag.hpp"
#include "wincap/x11_capture.hpp"

#include "framework/app.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

namespace tavro {

namespace {

constexpr const char* kTimedOut = "timed out starting window capture";

struct ThreadInputs {
  ReportSender report;
  StopReceiver stop;
  CaptureInputs capture;
  CaptureStarter start;
  std::chrono::milliseconds stop_poll;
};

void run_window_capture(ThreadInputs in) {
  Made<std::unique_ptr<CaptureSession>> made;
  try {
    made = in.start(in.capture);
  } catch (const std::exception& e) {
    made.error = e.what();
  }
  if (made.ok() && !made.value) made.error = "window capture did not start";
  if (!made.ok()) {
    in.report.send(made.error);
    return;
  }
  in.report.send(std::nullopt);
  char line[128];
  std::snprintf(line, sizeof line, "[wincap] capturing window 0x%lx \u2192 NDI/Spout (CPU scale to 1920x1080)\n",
                in.capture.window);
  write_stdout_line(line);
  while (in.stop.recv_timeout(in.stop_poll) == StopReceiver::Got::Timeout) {
  }
  made.value.reset();
  // A newer start or stop owns the record now; only a capture still current clears it.
  if (in.capture.generation->load() == in.capture.session_generation) {
    std::lock_guard lk(in.capture.stats->mu);
    in.capture.stats->stats.connected = false;
  }
  write_stdout_line("[wincap] stopped\n");
}

void drop_current(WindowCaptureSlot& slot) {
  std::lock_guard lk(slot.mu);
  slot.capture.reset();
}

}  // namespace

std::optional<std::string> wincap_start(WincapState& st, const std::shared_ptr<SharedOutputStats>& stats,
                                        const std::shared_ptr<SenderPool>& senders, const std::string& label,
                                        const WincapControl& ctl) {
  std::lock_guard start_guard(*st.start_lock);
  drop_current(*st.current);
  const uint64_t gen = st.generation->fetch_add(1) + 1;

  Made<unsigned long> window = ctl.lookup(label);
  if (!window.ok()) return window.error;

  auto [stop_tx, stop_rx] = stop_channel();
  auto [report_tx, report_rx] = report_channel();
  ThreadInputs in{std::move(report_tx), std::move(stop_rx),
                  CaptureInputs{window.value, stats, senders, st.generation, gen, ctl.now},
                  ctl.start ? ctl.start : CaptureStarter(start_window_capture), ctl.stop_poll};
  {
    // Stored before the thread exists, so a stop at any moment from here on (the thread
    // may reach its start before this call goes on) stops this capture.
    std::lock_guard lk(st.current->mu);
    st.current->capture.emplace(std::move(stop_tx));
  }
  try {
    std::thread([in = std::move(in)]() mutable {
      pthread_setname_np(pthread_self(), "tavro-wincap");
      run_window_capture(std::move(in));
    }).detach();
  } catch (const std::system_error& e) {
    drop_current(*st.current);
    return std::string(e.what());
  }

  std::optional<std::optional<std::string>> report = report_rx.wait(ctl.report_timeout);
  if (!report) {
    // The capture may still come up: it must not feed the senders or the statistics, and
    // it has nothing to run for.
    st.generation->fetch_add(1);
    drop_current(*st.current);
    return std::string(kTimedOut);
  }
  return *report;
}

void wincap_stop(WincapState& st) {
  st.generation->fetch_add(1);
  drop_current(*st.current);
}

Made<unsigned long> lookup_x11_window(fw::App& app, const std::string& label) {
  auto answer = std::make_shared<std::promise<Made<unsigned long>>>();
  auto fut = answer->get_future();
  app.run_on_main([&app, label, answer] {
    fw::Window* w = app.window(label);
    if (!w || !w->gtk_window()) {
      answer->set_value({0, "no window '" + label + "'"});
      return;
    }
    // A window that was never shown has no X window yet; realizing makes one without
    // mapping it.
    gtk_widget_realize(w->gtk_window());
    GdkWindow* gw = gtk_widget_get_window(w->gtk_window());
    if (!gw) {
      answer->set_value({0, "the window '" + label + "' has no native window"});
      return;
    }
    if (!GDK_IS_X11_WINDOW(gw)) {
      answer->set_value({0, "the window '" + label + "' is not an X11 window"});
      return;
    }
    answer->set_value({static_cast<unsigned long>(gdk_x11_window_get_xid(gw)), {}});
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {0, "the main thread did not answer the window lookup"};
  return fut.get();
}

void register_wincap_commands(fw::Dispatcher& d, WincapControl ctl) {
#ifdef TAVRO_TEST_HOOKS
  // Tests make the capture start slow to see the start time out.
  if (const char* ms = std::getenv("TAVRO_TEST_WINCAP_START_DELAY_MS"); ms && *ms) {
    auto delay = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
    CaptureStarter inner = ctl.start ? ctl.start : CaptureStarter(start_window_capture);
    ctl.start = [inner, delay](const CaptureInputs& in) {
      std::this_thread::sleep_for(delay);
      return inner(in);
    };
  }
#endif
  d.add({"wincap_start", fw::Kind::Blocking, {{"label", fw::ArgType::String}},
         [ctl](fw::Invocation& inv) -> fw::json {
           fw::App& app = inv.app();
           WincapControl c = ctl;
           if (!c.lookup) c.lookup = [&app](const std::string& label) { return lookup_x11_window(app, label); };
           auto& out = app.state<OutputState>();
           if (auto err = wincap_start(app.state<WincapState>(), out.stats, out.senders, inv.str("label"), c))
             throw fw::CommandError(*err);
           return nullptr;
         }});
#ifdef TAVRO_TEST_HOOKS
  // Places, sizes and shows a window the way the output window's parking will, for tests
  // that need a visible window of a known size.
  d.add({"test_window_place",
         fw::Kind::Sync,
         {{"label", fw::ArgType::String},
          {"x", fw::ArgType::Integer},
          {"y", fw::ArgType::Integer},
          {"width", fw::ArgType::Integer},
          {"height", fw::ArgType::Integer}},
         [](fw::Invocation& inv) -> fw::json {
           fw::Window* w = inv.app().window(inv.str("label"));
           if (!w) throw fw::CommandError("no window '" + inv.str("label") + "'");
           GtkWindow* gw = GTK_WINDOW(w->gtk_window());
           gtk_window_resize(gw, static_cast<int>(inv.i64("width")), static_cast<int>(inv.i64("height")));
           gtk_window_move(gw, static_cast<int>(inv.i64("x")), static_cast<int>(inv.i64("y")));
           gtk_widget_show(w->gtk_window());
           return nullptr;
         }});
#endif
  d.add({"wincap_stop", fw::Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           wincap_stop(inv.app().state<WincapState>());
           return nullptr;
         }});
}

}  // namespace tavro
