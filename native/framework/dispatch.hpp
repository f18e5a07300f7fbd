// Command dispatch between the pages and the host. Knows nothing of GTK: the web-view layer
// turns a script message into a Request and hands the reply back to the page, so the
// dispatcher itself can be driven directly by unit tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace fw {

using json = nlohmann::json;
/// For records whose members keep their declared order on the wire.
using ordered_json = nlohmann::ordered_json;

class App;

/// What a command answers: a JSON value, or the error message that the page's promise
/// rejects with.

/// A command's success value. Objects built member by member are plain `json` (members
/// sorted); records whose fields have a declared order are built as `ordered_json` and keep
/// that order on the wire.
struct Value {
  json value;
  std::optional<std::string> text;  // exact JSON text, for records in declared order

  Value(json v = nullptr) : value(std::move(v)) {}  // NOLINT: implicit by design
  Value(const ordered_json& r) : value(json::parse(r.dump())), text(r.dump()) {}  // NOLINT
  Value(std::nullptr_t) : value(nullptr) {}  // NOLINT
};

struct Outcome {
  bool ok = true;
  json value;  // null when the command has no value
  std::string error;
  std::optional<std::string> text;  // when set, the exact JSON text of `value`

  static Outcome success(Value v = {}) { return Outcome{true, std::move(v.value), {}, std::move(v.text)}; }
  static Outcome failure(std::string msg) { return Outcome{false, nullptr, std::move(msg), std::nullopt}; }
  /// The value as it goes to the page.
  std::string value_text() const {
    return text ? *text : value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
};

/// A command's own failure: the message is exactly what the page sees.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind { Sync, Task, Blocking };

enum class ArgType {
  String,
  Integer,     // signed 64-bit; 1.5 or "1" is a wrong type
  Number,      // any JSON number
  Boolean,
  Value,       // any JSON value except absent (null allowed)
  StringList,  // list of strings
  Channel,     // a byte channel created by the page
};

struct Param {
  std::string key;  // camel-case page key
  ArgType type;
  bool optional = false;  // optional: absent and null both mean "none"
};

/// A byte channel created by a page: messages go to that page load only.
struct ChannelRef {
  std::string label;
  uint64_t load = 0;  // the page load that created it
  uint64_t id = 0;
};

/// One page request.
struct Request {
  std::string cmd;
  json args = json::object();
  std::string label;            // the calling window, taken from the web view, never the page
  std::vector<uint8_t> body;    // raw body, for the commands that take bytes
  bool raw = false;
  uint64_t load = 0;            // page load of the calling window
};

using ReplyFn = std::function<void(Outcome)>;

/// Arguments already checked against the command's parameter list.
class Invocation {
 public:
  Invocation(App* app, std::string cmd, std::string label, json args, std::vector<uint8_t> body, uint64_t load = 0,
             bool raw = false)
      : app_(app),
        cmd_(std::move(cmd)),
        label_(std::move(label)),
        args_(std::move(args)),
        body_(std::move(body)),
        load_(load),
        raw_(raw) {}

  App& app() const;
  App* app_ptr() const { return app_; }
  const std::string& cmd() const { return cmd_; }
  const std::string& label() const { return label_; }
  const std::vector<uint8_t>& body() const { return body_; }
  std::vector<uint8_t>& body() { return body_; }
  /// The request carried raw bytes rather than a JSON object.
  bool raw() const { return raw_; }

  bool has(const std::string& key) const;
  std::string str(const std::string& key) const;
  int64_t i64(const std::string& key) const;
  double num(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<bool> opt_bool(const std::string& key) const;
  std::optional<int64_t> opt_i64(const std::string& key) const;
  const json& value(const std::string& key) const;
  std::vector<std::string> str_list(const std::string& key) const;
  ChannelRef channel(const std::string& key) const;
  const json& args() const { return args_; }
  /// What the command's at_dispatch step left for its task.
  std::shared_ptr<void> prepared;

 private:
  App* app_;
  std::string cmd_;
  std::string label_;
  json args_;
  std::vector<uint8_t> body_;
  uint64_t load_ = 0;
  bool raw_ = false;
};

using Handler = std::function<Value(Invocation&)>;

struct Executor;

struct Command {
  std::string name;
  Kind kind = Kind::Sync;
  std::vector<Param> params;
  Handler fn;
  /// Where a task runs instead of its kind's pool (a strand keeps a subsystem's commands in
  /// the order the page sent them).
  std::shared_ptr<Executor> executor = nullptr;
  /// Runs on the dispatching thread, in request order, before the command's task is
  /// posted: what must take effect in the order the page sent its requests (a start's
  /// claim that a later stop must be able to withdraw). Its failure answers the page.
  std::function<void(Invocation&)> at_dispatch;
  /// A command that answers later: runs on the dispatching thread in place of `fn` and
  /// keeps the reply, which it must call exactly once (from any thread). It may throw only
  /// before it keeps the reply.
  std::function<void(Invocation&, ReplyFn)> deferred = nullptr;
};

/// Where task commands run; the real pools are Asio thread pools, tests may run inline.
struct Executor {
  virtual ~Executor() = default;
  virtual void post(std::function<void()> fn) = 0;
};

/// Runs each task on a detached thread of its own; when no thread can be made, on the
/// fallback executor.
class ThreadPerTask : public Executor {
 public:
  explicit ThreadPerTask(Executor* fallback, std::string thread_name = "blocking")
      : fallback_(fallback), name_(std::move(thread_name)) {}
  void post(std::function<void()> fn) override;

 private:
  Executor* fallback_;
  std::string name_;
};

/// Checks one argument; returns the reason text when it is unacceptable.
std::optional<std::string> check_arg(const std::string& cmd, const Param& p, const json& args);

/// The JSON reader's description of a value, as it appears in wrong-type reasons.
std::string describe_json(const json& v);

class Dispatcher {
 public:
  explicit Dispatcher(App* app = nullptr) : app_(app) {}

  void set_app(App* app) { app_ = app; }
  /// The application the commands run in; null for a dispatcher driven on its own.
  App* app() const { return app_; }
  /// Blocking commands wait (on a capture thread, a lock, the network): they run where
  /// `blocking` puts them, ideally a thread of their own so that waiting never holds a
  /// pool thread.
  void set_executors(Executor* task, Executor* blocking) {
    task_ = task;
    blocking_ = blocking;
  }

  /// Registers a command; a second registration of the same name replaces the first.
  void add(Command c);
  bool contains(const std::string& name) const { return table_.count(name) != 0; }
  std::size_t size() const { return table_.size(); }

  /// Handles one request. Sync commands reply before this returns; task commands reply
  /// from their pool. Unknown names answer "Command <name> not found".
  void dispatch(Request req, ReplyFn reply) const;

 private:
  App* app_;
  Executor* task_ = nullptr;
  Executor* blocking_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<const Command>> table_;
};

/// Runs a handler and turns exceptions into the page's error text.
Outcome run_handler(const Command& c, Invocation& inv);

}  // namespace fw
