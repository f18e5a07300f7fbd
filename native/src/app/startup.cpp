#include "startup.hpp"

#include "account/session.hpp"
#include "account/oauth.hpp"
#include "account/signin.hpp"
#include "analytics/analytics.hpp"
#include "flags/flags.hpp"
#include "app_config.hpp"
#include "audio/commands.hpp"
#include "audio/state.hpp"
#include "deep_link.hpp"
#include "diag.hpp"
#include "midi/commands.hpp"
#include "midi/state.hpp"
#include "output/window/window.hpp"
#include "output/commands/sender_commands.hpp"
#include "output/senders/ndi.hpp"
#include "output/state.hpp"
#include "output/commands/window_commands.hpp"
#include "paths.hpp"
#include "registry.hpp"
#include "output/commands/relay_commands.hpp"
#include "store/commands.hpp"
#include "store/store.hpp"
#include "output/commands/capture_commands.hpp"
#include "wincap/state.hpp"
#include "wincap/x11_capture.hpp"
#include "world_state_bus.hpp"
#include "framework/instance.hpp"
#include "framework/io.hpp"
#include "framework/plugins.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <future>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tavro {

namespace {

int run_on_pthread(std::size_t stack, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return rc;
  }
  pthread_join(th, nullptr);
  return 0;
}

// The running program, for the desktop entry that opens our links.
std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

#ifdef TAVRO_TEST_HOOKS
// One label, or several separated by commas ("main,output"): the script then runs in each.
bool scenario_window(const std::string& label) {
  const char* w = std::getenv("TAVRO_TEST_SCENARIO_WINDOW");
  std::string list = w && *w ? w : "main";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, label) == 0) return true;
    start = end + 1;
  }
  return false;
}


bool scenario_requested() {
  const char* s = std::getenv("TAVRO_TEST_SCENARIO");
  return s && *s;
}
#endif

constexpr std::chrono::seconds kStoreDrainLimit{5};

// A control-window crash waiting for the reloaded page. Main thread only.
fw::json& pending_crash_note() {
  static fw::json note;
  return note;
}

}  // namespace


StartupSeams default_seams() {
  StartupSeams s;
  s.run_on_thread = run_on_pthread;
  s.build_context = create_app_context;
  s.run_app = [](fw::Builder& b, std::unique_ptr<fw::Context> ctx) { return b.run(std::move(ctx)); };
  return s;
}

std::unique_ptr<fw::Context> create_app_context() {
  auto ctx = generated_context();
#ifdef TAVRO_TEST_HOOKS
  ctx->config.expose_test_api = scenario_requested();
  if (const char* o = std::getenv("TAVRO_TEST_NAVIGABLE_ORIGIN"); o && *o) ctx->config.test_navigable_origin = o;
#endif
  return ctx;
}

std::optional<std::string> setup_app(fw::App& app) {
  // 1. The NDI runtime's configuration is written by run(), before any other thread starts.
  // 2-3. The store. Without it the application does not start: nothing after this step
  // runs.
  OpenedStore opened = open_store();
  if (!opened.store) return opened.error;
  app.manage<Store>(opened.store);
  // 4. The world-state bus.
  app.manage(std::make_shared<WorldStateBus>());
  // Window capture's X error handler, chained to the toolkit's: set here on the main
  // thread, once GTK has set its own, before any capture thread can start.
  install_x_error_handler();
  // 5-6. Usage events and the remote flags, neither awaited.
  analytics::start_analytics(app);
  flags::start_remote_flags(app);
  // 7. The output window takes its parked place before anything is shown.
  output::park_output_tiny(app);
  // 8. Opened deep links lead to the sign-in completion.
  register_deep_link_sign_in(app);
  // When the application ends, nothing stays published: switch both kinds off so no
  // frame in flight makes a new sender, then destroy what exists.
  app.on_exit([&app]() {
    if (auto out = app.try_state<OutputState>(); out && out->senders) {
      out->senders->ndi_enabled.store(false);
      out->senders->local_enabled.store(false);
      shutdown_senders(*out->senders);
    }
  });
  return std::nullopt;
}

void handle_window_event(fw::App& app, fw::WindowEvent& ev) {
  switch (ev.kind) {
    case fw::WindowEventKind::CloseRequested:
      if (ev.label == "output") {
        // The output window is never destroyed: it only leaves the screen.
        ev.prevent = true;
        output::handle_output_close_request(app);
      } else {
        // A hidden process that keeps capturing after the control window is gone would be
        // a fault, so closing the control window ends the application.
        app.exit(0);
      }
      break;
    case fw::WindowEventKind::PageLoaded: {
      if (ev.label == "main" && !pending_crash_note().is_null()) {
        app.emit_to("main", "page-crashed", pending_crash_note());
        pending_crash_note() = nullptr;
      }
      deep_links_page_loaded(app, ev.label);
#ifdef TAVRO_TEST_HOOKS
      // Every load of a scenario window runs the script once: a page the host reloads runs
      // it again. A load's finish can be reported after the next load has begun, so the
      // page itself remembers that it ran.
      if (scenario_requested() && scenario_window(ev.label)) {
        const char* path = std::getenv("TAVRO_TEST_SCENARIO");
        if (auto src = fw::read_file(path)) {
          // The page's bundle may still be starting when the load is reported: the script
          // waits for the test surface it drives.
          std::string wrapped =
              "(() => { if (window.__tavroScenarioRan) return; window.__tavroScenarioRan = true;\n"
              "const go = () => { if (!globalThis.__tavroTest) { setTimeout(go, 20); return; }\n" + *src +
              "\n}; go(); })();";
          if (fw::Window* w = app.window(ev.label)) w->eval(wrapped);
        } else {
          fw::stderr_line(std::string("[test] scenario file unreadable: ") + path);
        }
      }
#endif
      break;
    }
    case fw::WindowEventKind::PageCrashed: {
      // The window stays where it is (parked or presented); only its page comes back. The
      // control window hears of it once its listener is there: at once for the output
      // window, after its own reload for the control window.
      fw::stderr_line("[webview] " + ev.label + " page " + ev.detail + "; reloading it");
      fw::json note = {{"window", ev.label}, {"reason", ev.detail}};
      if (ev.label == "main") pending_crash_note() = note;
      else app.emit_to("main", "page-crashed", note);
      if (fw::Window* w = app.window(ev.label)) w->reload();
      break;
    }
    case fw::WindowEventKind::Destroyed:
      break;
  }
}

void register_commands(fw::Dispatcher& d) {
  using fw::ArgType;
  using fw::Kind;
  d.add({"output_diag", Kind::Sync, {{"text", ArgType::String}}, [](fw::Invocation& inv) -> fw::json {
           output_diag(inv.str("text"));
           return nullptr;
         }});
  register_relay_commands(d);
  register_registry_commands(d);
  register_output_commands(d);
  std::shared_ptr<fw::Executor> store_queue = d.app() ? d.app()->make_strand() : nullptr;
  if (store_queue) {
    // Store writes the page has sent are finished before the process ends, however it
    // ends: a marker queued behind them is waited for (bounded, so a stuck disk cannot hold
    // the exit for ever).
    d.app()->on_exit([store_queue]() {
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      store_queue->post([done]() { done->set_value(); });
      f.wait_for(kStoreDrainLimit);
    });
  }
  register_store_commands(d, store_queue);
  auto usage = [](fw::App& app, const std::string& event, const fw::json& props) {
    analytics::track_analytics(app, event, props);
  };
  register_sender_commands(d, usage);
  account::register_account_commands(d);
  account::SigninDeps signin;
  if (fw::App* app = d.app())
    signin.track = [app](const std::string& event, const fw::json& props) {
      analytics::track_analytics(*app, event, props);
    };
  account::register_signin_commands(d, signin);
  account::register_oauth_command(d, signin.track);
  analytics::register_analytics_commands(d);
  register_audio_commands(d);
  register_wincap_commands(d);
  register_midi_commands(d, usage);
#ifdef TAVRO_TEST_HOOKS
  register_test_commands(d);
#endif
}

std::vector<fw::Plugin> app_plugins(const std::vector<std::string>& args) {
  std::vector<fw::Plugin> v;
  v.push_back(fw::single_instance_plugin(kIdentifier, args, on_second_instance));
  v.push_back(fw::deep_link_plugin({kDeepLinkScheme}, args, {kIdentifier, kProductName, self_path()}));
  fw::App::ExternalOpener launch;
#ifdef TAVRO_TEST_HOOKS
  // Tests record what would open instead of starting the desktop's handlers; a log that
  // cannot be written stands for a desktop that cannot open the address.
  if (const char* log = std::getenv("TAVRO_TEST_OPEN_LOG"); log && *log) {
    std::string path = log;
    launch = [path](const std::string& uri) -> std::optional<std::string> {
      FILE* f = std::fopen(path.c_str(), "a");
      if (!f) return "no browser could be started (" + std::string(std::strerror(errno)) + ")";
      std::fprintf(f, "%s\n", uri.c_str());
      std::fclose(f);
      return std::nullopt;
    };
  }
#endif
  v.push_back(fw::opener_plugin(true, launch, page_file_scope()));
  v.push_back(fw::process_plugin());
  v.push_back(fw::fs_plugin(page_file_scope(), page_list_scope()));
  v.push_back(fw::updater_plugin(updater_settings));
  // The framework's own page services.
  v.push_back(fw::app_plugin());
  v.push_back(fw::event_plugin(host_event_names()));
  v.push_back(fw::path_plugin(base_directory));
  return v;
}

std::optional<std::string> base_directory(const std::string& name) {
  auto data = app_data_dir();
  const char* home = std::getenv("HOME");
  if (name == "AppData" || name == "AppLocalData") return data;
  if (name == "Home" && home) return std::string(home);
  if (name == "Temp") return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return std::nullopt;
}

int run(const StartupSeams& seams, const std::vector<std::string>& args) {
  // A file that would grow past the file-size limit fails its write (and the page hears of
  // it) instead of ending the show.
  std::signal(SIGXFSZ, SIG_IGN);
  // 1. Shared output objects first: the frame paths hold handles to them from the start.
  auto stats = std::make_shared<SharedOutputStats>();
  SenderPoolOptions pool_opts;
#ifdef TAVRO_TEST_HOOKS
  // Test runs publish under their own name, so that parallel instances never read each
  // other's frames.
  if (const char* n = std::getenv("TAVRO_TEST_SENDER_NAME"); n && *n) pool_opts.name = n;
#endif
  auto senders = std::make_shared<SenderPool>(pool_opts);
  senders->capture_owns.store(true);

  // The NDI runtime's configuration, here rather than in the set-up hook: setenv races
  // with getenv on other threads, and the context thread and the task pools start below.
  if (auto dir = app_data_dir()) apply_ndi_transport_default(*dir);

  // 2-4. The application with its plug-ins and set-up hook.
  fw::Builder builder;
  for (auto& p : app_plugins(args)) builder.plugin(std::move(p));
  builder.setup(setup_app);

  // 5. Managed states.
  auto output = std::make_shared<OutputState>(stats, senders);
  builder.manage(output)
      .manage(std::make_shared<WindowState>())
      .manage(std::make_shared<AudioState>())
      .manage(std::make_shared<MidiState>())
      .manage(std::make_shared<WincapState>());

  // 6. Window events and commands.
  builder.on_window_event(handle_window_event).invoke_handler(register_commands);

  // 7. The context on a thread of its own, joined before the framework starts.
  std::unique_ptr<fw::Context> ctx;
  std::string ctx_error;
  bool ctx_failed = false;
  int rc = seams.run_on_thread(kContextStack, [&]() {
    try {
      ctx = seams.build_context();
      if (!ctx) {
        ctx_failed = true;
        ctx_error = "no context";
      }
    } catch (const std::exception& e) {
      ctx_failed = true;
      ctx_error = e.what();
    }
  });
  if (rc != 0) {
    fw::stderr_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    return 101;
  }
  if (ctx_failed) {
    fw::stderr_line("building the generated application context failed: " + ctx_error);
    return 101;
  }

  // 8. Build and run; returns only when building failed.
  fw::Builder::Result r = seams.run_app(builder, std::move(ctx));
  if (!r.ok) {
    fw::stderr_line("error while running the TAVRO Zive application: " + r.error);
    return 101;
  }
  return r.exit_code;
}

}  // namespace tavro
