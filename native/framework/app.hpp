// The application object: managed states, the two web-view windows, events to pages,
// the task pools and the main-thread queue. Knows nothing of the show.
#pragma once

#include "config.hpp"
#include "dispatch.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace fw {

class App;
struct AppCallbacks;

/// A top-level window with its web view.
class Window {
 public:
  const std::string& label() const { return label_; }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  /// Evaluates a script in the page; results and failures are dropped. Main thread only.
  void eval(const std::string& script) const;
  bool is_visible() const;
  /// Whether the view's current address is one of the application's own pages.
  bool holds_app_page(const std::string& app_scheme) const;
  /// Counts page loads: byte channels belong to the load that created them.
  uint64_t load_generation() const { return load_gen_; }
  /// Reloads the page. Main thread only.
  void reload() const;
  /// Asks the window manager to give this window the keyboard focus, without showing,
  /// restoring or moving it. Main thread only.
  void focus() const;

 private:
  friend class App;
  friend struct AppCallbacks;
  uint64_t load_gen_ = 0;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

enum class WindowEventKind { CloseRequested, Destroyed, PageLoaded, PageCrashed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool prevent = false;  // a handler sets this to keep a window open on CloseRequested
  std::string detail;    // PageCrashed: why the page's web process ended
};

/// A framework plug-in: a name, an init step, and its own commands ("plugin:<name>|<cmd>").
struct Plugin {
  std::string name;
  std::function<void(App&)> init;
  std::vector<std::string> page_scripts;  // document-start scripts it adds to every page
  std::unordered_map<std::string, Command> commands;
  std::shared_ptr<Dispatcher> dispatcher;  // built from commands on first use
};

class AsioPool;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Managed states: one value per type for the life of the application.
  template <class T>
  void manage(std::shared_ptr<T> v) {
    std::lock_guard lk(states_mu_);
    states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(v)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) state_missing(typeid(T).name());
    return *p;
  }

  const Context& context() const { return *context_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  /// Labels of the windows of the configuration, in order.
  std::vector<std::string> window_labels() const;

  /// The window with this label, or nullptr. Main thread only.
  Window* window(const std::string& label);

  /// Sends an event to the pages of one window, from any thread, in call order per sender.
  /// A window that does not exist or a page that cannot take it drops the event.
  void emit_to(const std::string& label, const std::string& event, const json& payload = nullptr);
  /// Sends an event to every window.
  void emit_all(const std::string& event, const json& payload = nullptr);

  /// Sends one binary message into a page's channel, from any thread. Messages keep their
  /// boundaries and their order; a channel of an earlier page load drops them.
  void channel_send(const ChannelRef& ch, const uint8_t* data, std::size_t size);
  void channel_send(const ChannelRef& ch, const std::vector<uint8_t>& data) {
    channel_send(ch, data.data(), data.size());
  }

  /// Runs fn on the main thread after what was queued before it (FIFO), from any thread.
  void run_on_main(std::function<void()> fn);

  Executor& task_pool();
  Executor& blocking_pool();
  /// A serial executor on the task pool: what is posted to it runs one at a time, in order.
  std::shared_ptr<Executor> make_strand();

  /// Opens an address with the desktop's default handler: nullopt when it was handed over,
  /// else the handler's error text.
  using ExternalOpener = std::function<std::optional<std::string>(const std::string&)>;
  /// Where http(s) links that leave our pages go (the desktop's browser). Main thread.
  void set_external_opener(ExternalOpener fn) { external_opener_ = std::move(fn); }
  /// Opens an address through that opener on the main thread, from any thread, and answers
  /// its outcome: nullopt when the address was handed to the desktop, else the reason.
  std::optional<std::string> open_externally(const std::string& uri);

  /// Ends the event loop; run() then returns the code.
  void exit(int code);

  /// Ends the event loop as exit(0) does and, once the exit hooks have run, replaces the
  /// process with `program` (the program this process was started from when empty).
  void relaunch(std::string program = {});
  /// The program file this process was started from, as it was named at start.
  const std::string& program_path() const { return program_path_; }
  /// What relaunch() asked for; empty when the process simply ends.
  const std::string& relaunch_program() const { return relaunch_program_; }

  /// Clean-up that runs once before the process ends, in the order added: after the event
  /// loop on a normal exit, a restart and a relaunch, on the failing thread on a fatal exit.
  /// Hooks must not need the main loop. Add them on the main thread, before the loop runs.
  void on_exit(std::function<void()> fn) { exit_hooks_.push_back(std::move(fn)); }

  /// Ends the event loop, runs the clean-up, and starts the program again in place.
  void restart();

  /// Ends the process at once with `code` after the same clean-up as a normal exit; `line`
  /// goes to standard error first. From any thread.
  [[noreturn]] void fatal_exit(int code, const std::string& line);

  /// Runs the exit hooks, once whoever calls it.
  void run_exit_hooks();

  // Used by the builder.
  void set_context(std::unique_ptr<Context> c) { context_ = std::move(c); }
  void add_plugin(Plugin p) { plugins_.push_back(std::move(p)); }
  void set_window_event_handler(std::function<void(App&, WindowEvent&)> h) { on_window_event_ = std::move(h); }
  std::optional<std::string> create_windows();
  int run_loop();

 private:
  [[noreturn]] static void state_missing(const char* name);
  void drain_main_queue();
  /// The condition a script sent to a page runs under: that the page is one of ours.
  std::string page_guard() const;
  void deliver_script_message(Window* w, void* js_value, void* reply);
 public:
  /// Dispatches a request: host commands by name, plug-in commands after the ACL check.
  void dispatch_request(Request req, ReplyFn answer);
 private:

  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::unique_ptr<Context> context_;
  Dispatcher dispatcher_;
  std::vector<Plugin> plugins_;
  std::vector<std::unique_ptr<Window>> windows_;
  WebKitWebContext* web_context_ = nullptr;
  std::function<void(App&, WindowEvent&)> on_window_event_;

  std::mutex main_mu_;
  std::deque<std::function<void()>> main_queue_;
  bool main_scheduled_ = false;

  std::unique_ptr<AsioPool> task_pool_;
  std::unique_ptr<AsioPool> blocking_pool_;
  std::unique_ptr<ThreadPerTask> waiting_;  // blocking commands: a thread each
  int exit_code_ = 0;
  std::once_flag exit_hooks_once_;
  ExternalOpener external_opener_;
  std::set<std::string> refused_logged_;  // origins already logged as refused (main thread)
  /// Logs a refusal once per kind and origin.
  void log_refused_once(const std::string& what, const std::string& origin);
  std::vector<std::function<void()>> exit_hooks_;
  std::string program_path_;
  std::string relaunch_program_;  // main thread only

  friend struct AppCallbacks;
  friend class Builder;
};

/// Builds an application: plug-ins, managed states, set-up hook, handlers.
class Builder {
 public:
  using SetupHook = std::function<std::optional<std::string>(App&)>;

  Builder& plugin(Plugin p);
  Builder& setup(SetupHook h);
  Builder& on_window_event(std::function<void(App&, WindowEvent&)> h);
  Builder& invoke_handler(std::function<void(Dispatcher&)> register_commands);
  template <class T>
  Builder& manage(std::shared_ptr<T> v) {
    states_.push_back([v](App& a) { a.manage<T>(v); });
    return *this;
  }

  /// Creates the windows, calls the set-up hook, runs the event loop. Returns the exit code,
  /// or the error text when building failed (the set-up hook's error among them).
  struct Result {
    bool ok;
    int exit_code;
    std::string error;
  };
  Result run(std::unique_ptr<Context> ctx);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(App&)>> states_;
  SetupHook setup_;
  std::function<void(App&, WindowEvent&)> window_events_;
  std::function<void(Dispatcher&)> register_commands_;
};

/// The page script that the host sets before any page script runs: window label and flags.
std::string internals_script(const std::string& label, bool test_hooks);

/// Reads one whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace fw
