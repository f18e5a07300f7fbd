/*
 * Runs a GTK application whose windows are WebKit views, and carries calls between their pages and
 * native commands. Builder::run assembles the App, opens the windows and enters the GTK loop. Page
 * requests arrive as script messages or ipc POSTs, have their origin checked, and go through
 * dispatch_request to the main dispatcher or a plug-in's. Replies and events may start on pool
 * threads, so they return through run_on_main, one queue drained on the main thread. Each window
 * counts its page loads, which lets messages for an earlier page be dropped. Exit hooks run once,
 * before the process ends or replaces itself.
 */
#include "app.hpp"

#include "encoding.hpp"
#include "io.hpp"
#include "origin.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace fw {

class AsioPool : public Executor {
 public:
  explicit AsioPool(std::size_t n) : pool_(n) {}
  void post(std::function<void()> fn) override { asio::post(pool_, std::move(fn)); }
  // Tells the threads to take no further work and returns without waiting for a running task; the
  // wait comes when pool_ is destroyed.
  void stop() { pool_.stop(); }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
};

// Runs its tasks one at a time and in posting order, on whichever pool threads are free. It
// borrows the pool's executor, so it must not be used after the pool is gone.
class AsioStrand : public Executor {
 public:
  explicit AsioStrand(asio::thread_pool& pool) : strand_(asio::make_strand(pool.get_executor())) {}
  void post(std::function<void()> fn) override { asio::post(strand_, std::move(fn)); }

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
};

namespace {

std::atomic<App*> g_running_app{nullptr};  // for fatal exits from code that has no handle

// hardware_concurrency may answer 0 when the count is unknown, and min covers that too: with min
// 4, answers of 0 and 2 give 4, and 16 gives 16.
unsigned pool_size(unsigned min) {
  unsigned n = std::thread::hardware_concurrency();
  return n < min ? min : n;
}

}  // namespace

// waiting_ and the dispatcher keep raw pointers to the executors made here, so the pools have to
// exist before them and stay for as long as either can post.
App::App()
    : dispatcher_(this),
      task_pool_(std::make_unique<AsioPool>(pool_size(4))),
      blocking_pool_(std::make_unique<AsioPool>(16)),
      waiting_(std::make_unique<ThreadPerTask>(blocking_pool_.get())) {
  dispatcher_.set_executors(task_pool_.get(), waiting_.get());
  g_running_app.store(this);
  // Read now: once an update has renamed a new program over this one, /proc/self/exe
  // names the old, deleted file.
  char self[4096];
  // readlink writes no terminating zero, so the path is built from the returned length. On failure
  // program_path_ stays empty.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) program_path_.assign(self, static_cast<std::size_t>(n));
}

App::~App() {
  App* self = this;
  // Clears the global only if it still names this object; an App registered later is left in
  // place.
  g_running_app.compare_exchange_strong(self, nullptr);
  task_pool_->stop();
  blocking_pool_->stop();
}

// Does not return. With a running App the exit hooks still get their turn; without one the process
// ends at once with the same code, 101.
void App::state_missing(const char* name) {
  std::string line = std::string("state not managed for type ") + name;
  if (App* a = g_running_app.load()) a->fatal_exit(101, line);
  stderr_line(line);
  std::_Exit(101);
}

void App::run_exit_hooks() {
  // Both the normal end of the loop and fatal_exit come here, possibly from different threads. The
  // later caller waits until the hooks are done and runs none itself. A hook must not call
  // fatal_exit, which would enter the same call_once again.
  std::call_once(exit_hooks_once_, [this] {
    for (auto& fn : exit_hooks_) {
      try {
        fn();
      } catch (...) {
        // one failing clean-up step must not keep the others from running
      }
    }
  });
}

// May be called from any thread. _Exit skips destructors and stdio's own flushing, hence the
// explicit hooks and flushes before it.
void App::fatal_exit(int code, const std::string& line) {
  stderr_line(line);
  run_exit_hooks();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void App::restart() { relaunch(); }

Executor& App::task_pool() { return *task_pool_; }
Executor& App::blocking_pool() { return *blocking_pool_; }
// Each call gives an independent strand on the task pool: order holds within one strand, not
// between two.
std::shared_ptr<Executor> App::make_strand() { return std::make_shared<AsioStrand>(task_pool_->pool()); }

// The result is owned by windows_ and null when no label matches. An entry outlives its GTK
// window, so a found Window may already have null view_ and window_.
Window* App::window(const std::string& label) {
  for (auto& w : windows_)
    if (w->label_ == label) return w.get();
  return nullptr;
}

// Returns nothing on success and the reason as text on failure.
std::optional<std::string> App::open_externally(const std::string& uri) {
  auto fn = external_opener_;
  if (!fn) return std::string("no link opener is installed");
  // On the main thread the opener is called directly: queueing it and then waiting would block the
  // very loop that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return fn(uri);
  // The desktop's handlers are started from the main thread; the caller waits for the
  // outcome, so that a browser that cannot be started is a failure it can report.
  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = outcome->get_future();
  run_on_main([fn, uri, outcome]() { outcome->set_value(fn(uri)); });
  // After 20 seconds the caller gets an error, but the queued call can still run. The lambda
  // shares ownership of the promise, so a late set_value has somewhere to go.
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return std::string("the link opener did not answer");
  return answer.get();
}

// Queues fn and schedules a drain only if none is pending, so three calls made before the loop
// gets round to them cost one wake-up. Functions run in the order they were queued.
void App::run_on_main(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lk(main_mu_);
    main_queue_.push_back(std::move(fn));
    if (!main_scheduled_) {
      main_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    // Called with the lock released because GLib runs the callback inside this call when the
    // current thread already owns the main context, and drain_main_queue takes the same lock.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<App*>(self)->drain_main_queue();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

// Repeats until the queue is found empty. The flag is cleared under the same lock as that check,
// so a function queued at that moment is either seen here or schedules a new drain.
void App::drain_main_queue() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(main_mu_);
      if (main_queue_.empty()) {
        main_scheduled_ = false;
        return;
      }
      // Takes the whole queue at once and runs it unlocked, so that a queued function may itself
      // call run_on_main; what it adds is picked up by the next pass.
      batch.swap(main_queue_);
    }
    for (auto& fn : batch) fn();
  }
}

// Sends the script and forgets it: with no callback given, its result and any exception it throws
// are dropped. Does nothing once on_destroy has cleared view_.
void Window::eval(const std::string& script) const {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool Window::holds_app_page(const std::string& app_scheme) const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_app_page(uri, app_scheme);
}

bool Window::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

void Window::focus() const {
  // Focus only: a hidden window stays hidden and a minimised one stays minimised, and the
  // window keeps its place (presenting would show, restore and raise it).
  if (!window_ || !gtk_widget_get_visible(window_)) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  // A window that was not realized yet has no GdkWindow, and there is nothing to focus.
  if (!gw || (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))) return;
  gdk_window_focus(gw, gtk_get_current_event_time());
}

void Window::reload() const {
  if (view_) webkit_web_view_reload(view_);
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> v;
  for (const auto& w : windows_) v.push_back(w->label_);
  return v;
}

// Takes the labels from the configuration and leaves windows_ alone; the lookup of each window
// happens later, on the main thread, in emit_to.
void App::emit_all(const std::string& event, const json& payload) {
  for (const auto& w : context_->config.windows) emit_to(w.label, event, payload);
}

std::string App::page_guard() const {
  // The window's address is checked before a script is sent, but the script runs later in
  // the web process, by when a navigation may have put another page in the window: the page
  // that runs it checks once more that it is one of ours.
  std::string scheme = context_->config.app_scheme;
  // Browsers report location.protocol in lower case, so a scheme configured as "App" has to be
  // compared as "app:".
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This is an if condition without a body. Callers append exactly one statement, and a second one
  // would run unguarded.
  return "if(window.location.protocol===" + json(scheme + ":").dump() +
         "&&window.location.hostname===\"localhost\"&&window.__TAVRO_IPC__)";
}

// The message belongs to the page load that opened the channel. If ch.load is 3 and the window has
// since committed load 4, it is dropped, so a new page does not receive data meant for the old
// one.
void App::channel_send(const ChannelRef& ch, const uint8_t* data, std::size_t size) {
  // Script calls cannot carry bytes, so the message travels as Base64 text and the page
  // turns it back into an ArrayBuffer of the same length.
  std::string script = page_guard() + "window.__TAVRO_IPC__.channel(" + std::to_string(ch.id) + ",\"" +
                       base64_encode(data, size) + "\")";
  run_on_main([this, ch, script = std::move(script)]() {
    Window* w = window(ch.label);
    if (!w || w->load_gen_ != ch.load || !w->holds_app_page(context_->config.app_scheme)) return;
    w->eval(script);
  });
}

void App::emit_to(const std::string& label, const std::string& event, const json& payload) {
  // The text is built on the caller's thread, so payload need not outlive the call. Invalid UTF-8
  // in the payload is replaced instead of throwing. Unlike a channel message, an event goes to
  // whichever application page is loaded when the script is sent.
  std::string script = page_guard() + "window.__TAVRO_IPC__.dispatch(" + json(event).dump() + "," +
                       payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  run_on_main([this, label, script = std::move(script)]() {
    // Only our own pages hear the host, whatever the navigation policy let a window load.
    if (Window* w = window(label); w && w->holds_app_page(context_->config.app_scheme)) w->eval(script);
  });
}

// insert reports whether the pair is new, so a page that keeps retrying yields one log line. The
// set has no lock; its callers are WebKit callbacks on the main thread.
void App::log_refused_once(const std::string& what, const std::string& origin) {
  if (!refused_logged_.insert(what + "\n" + origin).second) return;
  stderr_line("[webview] refused " + what + " " + origin);
}

// Only asks the loop to end. The exit hooks run in run_loop after gtk_main returns, and the
// process ends in Builder::run.
void App::exit(int code) {
  exit_code_ = code;
  run_on_main([]() { gtk_main_quit(); });
}

void App::relaunch(std::string program) {
  if (program.empty()) program = program_path_;
  // Only records the program here; the replacement happens in Builder::run, after the loop has
  // stopped and the exit hooks have released what they hold.
  run_on_main([this, program]() {
    relaunch_program_ = program;
    exit_code_ = 0;
    gtk_main_quit();
  });
}

namespace {

// The new image must not inherit what this one held open (locks, sockets, the web
// processes' connections): it starts as a fresh start would.
[[noreturn]] void exec_program(const std::string& program, int code) {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The directory being read has a descriptor of its own, which closedir closes.
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      // Marks descriptors instead of closing them, so they stay usable if execv fails. Standard
      // input, output and error are kept; the entries "." and ".." convert to 0 and are passed
      // over with them.
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
  }
  std::vector<char> path(program.begin(), program.end());
  path.push_back('\0');
  // The new process gets only its program path, not the arguments this one was started with.
  char* argv[] = {path.data(), nullptr};
  ::execv(path.data(), argv);
  // Saved first, since building and writing the message may change errno.
  const int err = errno;
  stderr_line("[process] cannot start " + program + ": " + std::strerror(err));
  std::_Exit(code);
}

}  // namespace

// Builds the script that tells a page its window label. The property is neither writable nor
// configurable and its value is frozen, so later page code cannot replace it. testHooks is present
// only when the test hooks are on.
std::string internals_script(const std::string& label, bool test_hooks) {
  json j = {{"label", label}};
  if (test_hooks) j["testHooks"] = true;
  return "Object.defineProperty(window,'__TAVRO_INTERNALS__',{value:Object.freeze(" + j.dump() +
         "),writable:false,configurable:false});";
}

// Nothing is returned only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
constexpr const char* kIpcScheme = "ipc";

// What a page's call resolves with: {ok, value} or {ok: false, error}, unwrapped page-side.
std::string reply_text(const Outcome& out) {
  // value_text() is pasted in as it stands, so it has to be valid JSON already. The error goes
  // through the JSON writer, which escapes it and replaces invalid UTF-8.
  return out.ok ? "{\"ok\":true,\"value\":" + out.value_text() + "}"
                : json{{"ok", false}, {"error", out.error}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A 1920x1080 RGBA frame and its header, with room to spare.
constexpr std::size_t kMaxRawBody = 16u << 20;
}  // namespace

// Entry points that GTK and WebKit call on the main thread. The scheme handlers get the App as
// their user data; the window handlers get a WindowRef, which also says which window the signal
// came from.
struct AppCallbacks {
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    App* app = static_cast<App*>(self);
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* f = app->context().assets.find(path);
    std::vector<uint8_t> data;
    // An unknown path and a file that fails to decompress get the same not-found answer.
    if (!f || !AssetSet::decompress(*f, data)) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // The bytes are handed over without a copy. The vector moves to the heap, and the free
    // function deletes it when the last reference to the GBytes goes, which may be after this
    // handler returns.
    auto* heap = new std::vector<uint8_t>(std::move(data));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, f->mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's headers, the type included; workers refuse a
    // script without one under nosniff.
    soup_message_headers_append(headers, "Content-Type", f->mime.c_str());
    if (!app->context().config.csp.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", app->context().config.csp.c_str());
    // A header map given to the response replaces its content type: it must carry it too,
    // or stylesheets and worklet modules are refused under nosniff.
    soup_message_headers_append(headers, "Content-Type", f->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // Drops only the references made here; WebKit holds its own until the body has been read.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Asset files are read on the blocking pool (a large or slow file must not hold the
  // main loop) and the request is finished back on the main thread.
  static void on_asset_request(WebKitURISchemeRequest* req, gpointer self) {
    App* app = static_cast<App*>(self);
    const char* raw = webkit_uri_scheme_request_get_path(req);
    std::string path = raw ? raw : "";
    // Keeps the request alive across both thread hops; the matching unref follows finish_asset.
    g_object_ref(req);
    app->blocking_pool().post([app, req, path]() {
      auto served = std::make_shared<AssetRead>(read_asset(app->context().config, path));
      app->run_on_main([app, req, served]() {
        finish_asset(app, req, *served);
        g_object_unref(req);
      });
    });
  }

  // ok starts false, so each early return in read_asset is a refusal without further work.
  struct AssetRead {
    bool ok = false;
    std::string path;
    std::string mime;
    std::string data;
  };

  static AssetRead read_asset(const Config& cfg, const std::string& url_path) {
    AssetRead r;
    // Decoding comes before the scope check, so the check sees the path as it will be opened:
    // "%2e%2e" is judged as "..".
    auto decoded = percent_decode(url_path);
    if (!decoded) return r;
    // From here on only the path returned by the check is used, not the one in the request.
    auto resolved = cfg.asset_scope.check(*decoded);
    if (!resolved) return r;
    std::string mime = mime_for_path(*resolved);
    // Code runs only from the module bundle folder; a script written anywhere else in the
    // scope (by a page, through the file service) is never served.
    bool script = mime.find("javascript") != std::string::npos || mime.find("wasm") != std::string::npos;
    if (script && !cfg.asset_script_scope.allows(*resolved)) return r;
    struct stat st;
    // Directories, devices and pipes are refused; opening a pipe without a writer would hold a
    // pool thread.
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
    // Checked before reading so that an oversized file is not loaded into memory, and again on the
    // text read, because the file may have grown in between.
    if (static_cast<std::size_t>(st.st_size) > cfg.asset_max_bytes) return r;
    auto text = read_file(*resolved);
    if (!text || text->size() > cfg.asset_max_bytes) return r;
    r.ok = true;
    r.path = *resolved;
    r.mime = std::move(mime);
    r.data = std::move(*text);
    return r;
  }

  static void finish_asset(App* app, WebKitURISchemeRequest* req, AssetRead& a) {
    if (!a.ok) {
      // One message for both cases, so the page cannot learn from it whether a file outside its
      // scope exists.
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "asset not allowed or not found");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    // Moves the data out, so an AssetRead can be finished only once.
    auto* heap = new std::string(std::move(a.data));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, a.mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string origin = app->context().config.app_scheme + "://localhost";
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Type", a.mime.c_str());
    // Without it a data file could still be run as a classic script.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Command bodies of bytes (posted frames) come as POST requests to ipc://localhost/<cmd>:
  // script messages carry text only, and an 8 MB frame as Base64 text takes seconds. Only a
  // page of the application's own scheme in one of its windows is answered.
  static void on_ipc_request(WebKitURISchemeRequest* req, gpointer self) {
    App* app = static_cast<App*>(self);
    // For use before the command is dispatched: it finishes the request, and a request may be
    // finished only once.
    auto refuse = [req](const char* why) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
    };
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    Window* from = nullptr;
    // A null view could match a window whose view_ was cleared by on_destroy, but page is then
    // null as well and the request is refused below.
    for (auto& w : app->windows_)
      if (w->view_ == view) from = w.get();
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const std::string own = app->context().config.app_scheme + "://localhost/";
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!from || !page || !is_app_page(page, app->context().config.app_scheme) || !method ||
        std::string(method) != "POST") {
      if (from && page && !is_app_page(page, app->context().config.app_scheme)) {
        std::string origin = uri_origin(page);
        // Without a usable origin the log gets at most the first 40 characters of the address.
        app->log_refused_once("message from", origin.empty() ? std::string(page).substr(0, 40) : origin);
      }
      refuse("not allowed");
      return;
    }
    Request r;
    const char* path = webkit_uri_scheme_request_get_path(req);
    // The command is the path without its slash: "/save" becomes "save". Any other form leaves the
    // name empty.
    r.cmd = path && path[0] == '/' ? path + 1 : "";
    r.label = from->label();
    r.load = from->load_gen_;
    r.raw = true;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
      uint8_t chunk[65536];
      gssize n;
      while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
        // The limit of 16777216 bytes is tested before the chunk is added, so the body cannot pass
        // it. A 1920x1080 frame of four bytes a pixel takes 8294400.
        if (r.body.size() + static_cast<std::size_t>(n) > kMaxRawBody) {
          g_object_unref(in);
          refuse("body too large");
          return;
        }
        r.body.insert(r.body.end(), chunk, chunk + n);
      }
      g_object_unref(in);
    }
    // Held until the reply is sent, because the command may finish long after this handler
    // returns.
    g_object_ref(req);
    std::string origin = own.substr(0, own.size() - 1);
    app->dispatch_request(std::move(r), [app, req, origin](Outcome out) {
      std::string s = reply_text(out);
      app->run_on_main([req, origin, s = std::move(s)]() {
        // Makes its own copy, as s dies with this lambda while WebKit may still be reading.
        GBytes* bytes = g_bytes_new(s.data(), s.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(s.size()));
        // A failed command is answered with 200 too; the page learns of the failure from ok in the
        // body.
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", "application/json");
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(req);
      });
    });
  }

  // One is made per window and shared by its signal handlers, so it has to stay valid for as long
  // as the window, its view or its content manager can emit.
  struct WindowRef {
    App* app;
    Window* window;
  };

  static void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    ref->app->deliver_script_message(ref->window, value, reply);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    WindowEvent ev{WindowEventKind::CloseRequested, ref->window->label(), false};
    if (ref->app->on_window_event_) ref->app->on_window_event_(*ref->app, ev);
    // TRUE stops GTK's default of destroying the window. FALSE lets it go on, and on_destroy
    // follows.
    return ev.prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    WindowEvent ev{WindowEventKind::Destroyed, ref->window->label(), false};
    // The event goes out before the pointers are cleared. The Window object stays in windows_, and
    // its methods then find null and do nothing.
    if (ref->app->on_window_event_) ref->app->on_window_event_(*ref->app, ev);
    ref->window->window_ = nullptr;
    ref->window->view_ = nullptr;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string uri = raw ? raw : "";
    // Counts as the user's wish when a page asks for a new window, or when a link was really
    // clicked. A redirect after the click does not count, as its target was not what the user
    // chose.
    bool user = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action));
    const Config& cfg = ref->app->context().config;
    Navigation n = navigation_decision(uri, cfg.app_scheme, user, cfg.test_navigable_origin);
    // FALSE leaves an allowed navigation to WebKit. A new-window request is ignored even when its
    // address is allowed, so pages get no windows of their own.
    if (n == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (n == Navigation::OpenExternally && ref->app->external_opener_) {
      if (auto err = ref->app->external_opener_(uri)) stderr_line("[opener] a link could not be opened: " + *err);
    } else if (n != Navigation::Allow) {
      // When no origin can be taken from the address, only its scheme is logged: "mailto:someone"
      // is written as "mailto:".
      std::string origin = uri_origin(uri);
      ref->app->log_refused_once("navigation of " + ref->window->label() + " to",
                                 origin.empty() ? uri.substr(0, uri.find(':')) + ":" : origin);
    }
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    WindowEvent we{WindowEventKind::PageCrashed, ref->window->label(), false, why};
    if (ref->app->on_window_event_) ref->app->on_window_event_(*ref->app, we);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    // Counted at commit, when the new page replaces the old one. Channels opened earlier carry the
    // lower number and channel_send drops their messages. The finished event comes later, so its
    // handlers already see the new count.
    if (ev == WEBKIT_LOAD_COMMITTED) ++ref->window->load_gen_;
    if (ev != WEBKIT_LOAD_FINISHED) return;
    WindowEvent we{WindowEventKind::PageLoaded, ref->window->label(), false};
    if (ref->app->on_window_event_) ref->app->on_window_event_(*ref->app, we);
  }
};

void App::deliver_script_message(Window* w, void* js_value, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(js_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
  // Only our own pages reach the host: a page of any other origin that ends up in a window
  // (a navigation that slipped through, a test page) gets a refusal for every message.
  const char* page_uri = w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr;
  if (!page_uri || !is_app_page(page_uri, context_->config.app_scheme)) {
    std::string origin = page_uri ? uri_origin(page_uri) : "";
    log_refused_once("message from", origin.empty() ? std::string(page_uri ? page_uri : "no page").substr(0, 40) : origin);
    // A refused message is still answered, so the promise on the page's side settles instead of
    // hanging.
    std::string s = json{{"ok", false}, {"error", "origin not allowed"}}.dump();
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), s.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  Request req;
  req.label = w->label();
  req.load = w->load_gen_;
  // Pages send their request as JSON text; an object is taken too.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  // Parsing without exceptions turns malformed text into a value that is not an object. The
  // command then stays empty and goes on to the dispatcher like any other name.
  json msg = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  if (msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string()) {
    req.cmd = msg["cmd"].get<std::string>();
    if (msg.contains("args")) req.args = msg["args"];
  }
  JSCContext* jsctx = jsc_value_get_context(value);
  // Both references are held until the answer has gone out and are released in send, so answer has
  // to be called exactly once for each message.
  g_object_ref(jsctx);
  webkit_script_message_reply_ref(reply);
  // The reply must be answered on the main thread; task commands finish on a pool.
  auto answer = [this, jsctx, reply](Outcome out) {
    // The text is made on whichever thread finished the command; JavaScriptCore objects are
    // touched only in send, on the main thread.
    std::string s = reply_text(out);
    auto send = [jsctx, reply, s = std::move(s)]() {
      JSCValue* v = jsc_value_new_string(jsctx, s.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    };
    run_on_main(std::move(send));
  };
  dispatch_request(std::move(req), answer);
}

// Every page request passes here, from script messages and from ipc bodies. Names without the
// "plugin:" prefix go straight to the main dispatcher; the others need their full name in the
// granted permissions.
void App::dispatch_request(Request req, ReplyFn answer) {
  if (req.cmd.rfind("plugin:", 0) != 0) {
    dispatcher_.dispatch(std::move(req), std::move(answer));
    return;
  }
  // plugin:<name>|<cmd>, checked against the granted set before anything else.
  if (!context_->config.permissions.count(req.cmd)) {
    answer(Outcome::failure("Command " + req.cmd + " not allowed by ACL"));
    return;
  }
  auto bar = req.cmd.find('|');
  // "plugin:" is 7 characters long. For "plugin:demo|open" the bar is at 11, so the plug-in is the
  // 4 characters from 7, "demo", and the command is "open".
  std::string pname = req.cmd.substr(7, bar - 7);
  std::string pcmd = req.cmd.substr(bar + 1);
  for (Plugin& p : plugins_) {
    if (p.name != pname) continue;
    // Built at the plug-in's first permitted command. There is no lock, since both callers of
    // dispatch_request run on the main thread.
    if (!p.dispatcher) {
      p.dispatcher = std::make_shared<Dispatcher>(this);
      p.dispatcher->set_executors(task_pool_.get(), waiting_.get());
      for (auto& [name, c] : p.commands) {
        Command cc = c;
        cc.name = name;
        p.dispatcher->add(std::move(cc));
      }
    }
    if (!p.dispatcher->contains(pcmd)) break;
    // The plug-in's dispatcher knows its commands by their short names.
    req.cmd = pcmd;
    p.dispatcher->dispatch(std::move(req), std::move(answer));
    return;
  }
  answer(Outcome::failure("Command " + pname + "|" + pcmd + " is not supported on this platform"));
}

// Sets up the shared web context first, then one view and one GTK window per configured entry. The
// schemes must be registered before the first load, which already uses the application's scheme.
std::optional<std::string> App::create_windows() {
  const Config& cfg = context_->config;
  if (!cfg.webview_data_dir.empty()) {
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", cfg.webview_data_dir.c_str(), "base-cache-directory",
        cfg.webview_cache_dir.empty() ? nullptr : cfg.webview_cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
  } else {
    web_context_ = webkit_web_context_new();
  }
  webkit_web_context_register_uri_scheme(web_context_, cfg.app_scheme.c_str(), AppCallbacks::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, cfg.app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, cfg.app_scheme.c_str());
  if (!cfg.asset_scheme.empty()) {
    webkit_web_context_register_uri_scheme(web_context_, cfg.asset_scheme.c_str(), AppCallbacks::on_asset_request,
                                           this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, cfg.asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, cfg.asset_scheme.c_str());
  }

  webkit_web_context_register_uri_scheme(web_context_, kIpcScheme, AppCallbacks::on_ipc_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kIpcScheme);

  for (const WindowConfig& wc : cfg.windows) {
    auto win = std::make_unique<Window>();
    win->label_ = wc.label;

    // Each window has its own content manager, so a message signal identifies its window through
    // ref.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Added first, so that the configured and plug-in scripts that follow can already read the
    // label. Scripts go into the top frame only; embedded frames do not get them.
    std::string boot = internals_script(wc.label, cfg.expose_test_api);
    WebKitUserScript* us = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    auto add_script = [ucm](const std::string& src) {
      WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    };
    for (const auto& s : cfg.user_scripts) add_script(s);
    for (const Plugin& p : plugins_)
      for (const auto& s : p.page_scripts) add_script(s);

    auto* ref = new AppCallbacks::WindowRef{this, win.get()};
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tavro", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tavro", G_CALLBACK(AppCallbacks::on_script_message),
                     ref);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    if (cfg.expose_test_api) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, NULL);

    // The context, content manager and policies can be set only while the view is being
    // constructed, so they are passed as properties here.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", ucm, "settings", settings,
                                              "website-policies", policies, nullptr));
    // The view holds its own references by now.
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(ucm);
    // A borrowed pointer: the GTK window owns the view once it is added, and on_destroy clears
    // both pointers.
    win->view_ = view;

    GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gw), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gw), wc.width, wc.height);
    gtk_window_set_decorated(GTK_WINDOW(gw), wc.decorations);
    gtk_window_set_resizable(GTK_WINDOW(gw), wc.resizable);
    gtk_window_set_deletable(GTK_WINDOW(gw), wc.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(gw), wc.focus);
    gtk_window_set_keep_above(GTK_WINDOW(gw), wc.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(gw), wc.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gw), wc.skip_taskbar);
    if (wc.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(gw));
    if (wc.center) gtk_window_set_position(GTK_WINDOW(gw), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(gw, wc.label.c_str());
    gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(view));
    win->window_ = gw;

    g_signal_connect(gw, "delete-event", G_CALLBACK(AppCallbacks::on_delete), ref);
    g_signal_connect(gw, "destroy", G_CALLBACK(AppCallbacks::on_destroy), ref);
    g_signal_connect(view, "load-changed", G_CALLBACK(AppCallbacks::on_load_changed), ref);
    g_signal_connect(view, "decide-policy", G_CALLBACK(AppCallbacks::on_decide_policy), ref);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(AppCallbacks::on_web_process_terminated), ref);

    std::string url = cfg.app_scheme + "://localhost/" + wc.url;
    // Loaded after the handlers are connected, so the first commit is counted and the first
    // navigation is checked too.
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (wc.visible) {
      // Requested before the window is shown, so that it appears in that state from the start.
      if (wc.maximized) gtk_window_maximize(GTK_WINDOW(gw));
      if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(gw));
      gtk_widget_show(gw);
    } else {
      // Creates the underlying window without mapping it, so a hidden window has its native
      // resources before it is first shown.
      gtk_widget_realize(gw);
    }
    // Moving the pointer does not move the Window, so the address held by ref stays valid.
    windows_.push_back(std::move(win));
  }
  return std::nullopt;
}

int App::run_loop() {
  // A termination request ends the show the way closing the control window does, so
  // what the exit hooks release (published senders) does not outlive the process.
  auto on_signal = [](gpointer self) -> gboolean {
    static_cast<App*>(self)->exit(0);
    return G_SOURCE_REMOVE;
  };
  // GLib runs the callback from the main loop and not inside the signal handler, so it may take
  // locks and queue work.
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  gtk_main();
  run_exit_hooks();
  return exit_code_;
}

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
// Only one hook is kept; a second call replaces the first.
Builder& Builder::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(App&, WindowEvent&)> h) {
  window_events_ = std::move(h);
  return *this;
}
Builder& Builder::invoke_handler(std::function<void(Dispatcher&)> r) {
  register_commands_ = std::move(r);
  return *this;
}

// Returns only when start-up fails. After a normal run the process ends here, with the loop's exit
// code or as the relaunched program.
Builder::Result Builder::run(std::unique_ptr<Context> ctx) {
  auto app = std::make_unique<App>();
  app->set_context(std::move(ctx));
  for (auto& p : plugins_) app->add_plugin(p);
  // Plug-ins first: a second start hands its arguments over and ends here, display or not.
  for (auto& p : app->plugins_)
    if (p.init) p.init(*app);
  if (!gtk_init_check(nullptr, nullptr)) return {false, 1, "cannot open display"};
  // Before any window exists, so that nothing is drawn in the light variant first.
  if (app->context().config.dark_theme)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // State and commands are in place before the windows, since a page may call as soon as it loads.
  // The setup hook comes after the windows and can look them up.
  for (auto& s : states_) s(*app);
  if (register_commands_) register_commands_(app->dispatcher());
  app->set_window_event_handler(window_events_);
  if (auto err = app->create_windows()) return {false, 1, *err};
  if (setup_) {
    if (auto err = setup_(*app)) return {false, 1, "error encountered during setup hook: " + *err};
  }
  int code = app->run_loop();
  // Threads of the pools and of capture may still be blocked; the process ends here
  // without waiting for them.
  std::fflush(stdout);
  std::fflush(stderr);
  // Does not come back: if the program cannot be started, the process still ends with code.
  if (!app->relaunch_program().empty()) exec_program(app->relaunch_program(), code);
  std::_Exit(code);
}

}  // namespace fw
