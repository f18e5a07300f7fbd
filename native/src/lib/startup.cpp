#include "startup.hpp"

#include "app_config.hpp"
#include "audio/state.hpp"
#include "diag.hpp"
#include "midi/state.hpp"
#include "output/state.hpp"
#include "paths.hpp"
#include "store/commands.hpp"
#include "store/store.hpp"
#include "wincap/state.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void fatal_line(const std::string& msg) {
  std::string line = msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

#ifdef TAVRO_TEST_HOOKS
std::string scenario_window() {
  const char* w = std::getenv("TAVRO_TEST_SCENARIO_WINDOW");
  return w && *w ? w : "main";
}

bool scenario_requested() {
  const char* s = std::getenv("TAVRO_TEST_SCENARIO");
  return s && *s;
}
#endif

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
#endif
  return ctx;
}

std::optional<std::string> setup_app(fw::App& app) {
  if (auto dir = app_data_dir()) {
    (void)dir;  // the NDI runtime's configuration is written here
  }
  // Without its store the application does not start: nothing after this step runs.
  OpenedStore opened = open_store();
  if (!opened.store) return opened.error;
  app.manage<Store>(opened.store);
  return std::nullopt;
}

void handle_window_event(fw::App& app, fw::WindowEvent& ev) {
  switch (ev.kind) {
    case fw::WindowEventKind::CloseRequested:
      if (ev.label == "output") {
        // The output window is never destroyed: it only leaves the screen.
        ev.prevent = true;
      } else {
        // A hidden process that keeps capturing after the control window is gone would be
        // a fault, so closing the control window ends the application.
        app.exit(0);
      }
      break;
    case fw::WindowEventKind::PageLoaded: {
#ifdef TAVRO_TEST_HOOKS
      static bool scenario_done = false;
      if (!scenario_done && scenario_requested() && ev.label == scenario_window()) {
        scenario_done = true;
        const char* path = std::getenv("TAVRO_TEST_SCENARIO");
        if (auto src = fw::read_file(path)) {
          if (fw::Window* w = app.window(ev.label)) w->eval(*src);
        } else {
          fatal_line(std::string("[test] scenario file unreadable: ") + path);
        }
      }
#endif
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
  register_store_commands(d, d.app() ? d.app()->make_strand() : nullptr);
}

int run(const StartupSeams& seams) {
  // 1. Shared output objects first: the frame paths hold handles to them from the start.
  auto stats = std::make_shared<SharedOutputStats>();
  auto senders = std::make_shared<SharedSenderPool>();
  senders->capture_owns.store(true);

  // 2-4. The application with its plug-ins and set-up hook.
  fw::Builder builder;
  builder.plugin(fw::Plugin{"single-instance", {}, {}, {}})
      .plugin(fw::Plugin{"deep-link", {}, {}, {}})
      .plugin(fw::Plugin{"opener", {}, {}, {}})
      .plugin(fw::Plugin{"process", {}, {}, {}})
      .plugin(fw::Plugin{"fs", {}, {}, {}})
      .plugin(fw::Plugin{"updater", {}, {}, {}})
      .setup(setup_app);

  // 5. Managed states.
  auto output = std::make_shared<OutputState>();
  output->stats = stats;
  output->senders = senders;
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
    fatal_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    return 101;
  }
  if (ctx_failed) {
    fatal_line("building the generated application context failed: " + ctx_error);
    return 101;
  }

  // 8. Build and run; returns only when building failed.
  fw::Builder::Result r = seams.run_app(builder, std::move(ctx));
  if (!r.ok) {
    fatal_line("error while running the TAVRO Zive application: " + r.error);
    return 101;
  }
  return r.exit_code;
}

}  // namespace tavro
