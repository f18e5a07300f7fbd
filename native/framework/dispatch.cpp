/*
 * Takes a page request from command name to reply. The dispatcher looks the command up, checks the
 * arguments against its declared parameters, and only then builds the Invocation that handlers
 * read from. An optional at_dispatch step runs next on the calling thread, after which the command
 * answers through its deferred function, inline, or on an executor. Exceptions from handlers
 * become failure outcomes carrying the message, so the typed accessors can simply throw.
 */
#include "dispatch.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "app.hpp"

#include <cmath>

namespace fw {

App& Invocation::app() const {
  if (!app_) throw CommandError("application handle unavailable");
  return *app_;
}

bool Invocation::has(const std::string& key) const {
  // Null counts as not given, which lets the opt_ accessors treat an absent key and an explicit
  // null alike.
  auto it = args_.find(key);
  return it != args_.end() && !it->is_null();
}

// These accessors throw a JSON exception when the key is missing or has another type. check_arg
// rules that out for required parameters; for optional ones, ask has() first or use an opt_
// accessor.
std::string Invocation::str(const std::string& key) const { return args_.at(key).get<std::string>(); }
int64_t Invocation::i64(const std::string& key) const { return args_.at(key).get<int64_t>(); }
double Invocation::num(const std::string& key) const { return args_.at(key).get<double>(); }
bool Invocation::boolean(const std::string& key) const { return args_.at(key).get<bool>(); }

std::optional<bool> Invocation::opt_bool(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return args_.at(key).get<bool>();
}

std::optional<int64_t> Invocation::opt_i64(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return args_.at(key).get<int64_t>();
}

const json& Invocation::value(const std::string& key) const {
  // Static, because the caller receives a reference that must outlive this call.
  static const json null_value = nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? null_value : *it;
}

std::vector<std::string> Invocation::str_list(const std::string& key) const {
  return args_.at(key).get<std::vector<std::string>>();
}

ChannelRef Invocation::channel(const std::string& key) const {
  const json& v = args_.at(key);
  ChannelRef c;
  // Label and load come from the request, not from the page's JSON, so a page cannot name another
  // window's channel. Only the id is read from the argument, and it stays 0 when the value is not
  // a channel object.
  c.label = label_;
  c.load = load_;
  if (v.is_object() && v.contains("__channel__")) c.id = v["__channel__"].get<uint64_t>();
  return c;
}

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

const char* expected_text(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Integer: return "i64";
    case ArgType::Number: return "f64";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Value: return "any valid JSON value";
    case ArgType::StringList: return "a sequence";
    case ArgType::Channel: return "a channel";
  }
  return "a value";
}

std::string wrong_type(const json& v, ArgType t) {
  return "invalid type: " + describe_json(v) + ", expected " + expected_text(t);
}

}  // namespace

std::optional<std::string> check_arg(const std::string& cmd, const Param& p, const json& args) {
  // The iterator is dereferenced only after the absent test, which also covers arguments that are
  // not a JSON object.
  auto it = args.is_object() ? args.find(p.key) : args.end();
  const bool absent = !args.is_object() || it == args.end();
  if (absent) {
    if (p.optional) return std::nullopt;
    return "command " + cmd + " missing required key " + p.key;
  }
  const json& v = *it;
  if (v.is_null()) {
    // A Value parameter accepts null even when required; for the other types a required null is
    // reported as a wrong type.
    if (p.optional || p.type == ArgType::Value) return std::nullopt;
    return wrong_type(v, p.type);
  }
  switch (p.type) {
    case ArgType::String:
      if (!v.is_string()) return wrong_type(v, p.type);
      break;
    case ArgType::Integer:
      // The JSON library keeps unsigned integers as a separate kind. 9223372036854775807 passes,
      // while 9223372036854775808 is refused here, since i64() would otherwise turn it into a
      // negative number.
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return "invalid value: integer `" + v.dump() + "`, expected i64";
        break;
      }
      if (!v.is_number_integer()) return wrong_type(v, p.type);
      break;
    case ArgType::Number:
      if (!v.is_number()) return wrong_type(v, p.type);
      break;
    case ArgType::Boolean:
      if (!v.is_boolean()) return wrong_type(v, p.type);
      break;
    case ArgType::Value:
      break;
    case ArgType::StringList:
      if (!v.is_array()) return wrong_type(v, p.type);
      for (const auto& e : v)
        if (!e.is_string()) return "invalid type: " + describe_json(e) + ", expected a string";
      break;
    case ArgType::Channel:
      if (!v.is_object() || !v.contains("__channel__") || !v["__channel__"].is_number_unsigned())
        return "invalid type: " + describe_json(v) + ", expected a channel";
      break;
  }
  return std::nullopt;
}

void Dispatcher::add(Command c) {
  // Copied first because the command is moved from on the next line. A replaced command stays
  // alive for calls already holding its shared pointer.
  auto name = c.name;
  table_[name] = std::make_shared<const Command>(std::move(c));
}

// Last stop for handler exceptions: on an executor thread nothing above would turn them into a
// reply. The catch-all covers thrown types that carry no message.
Outcome run_handler(const Command& c, Invocation& inv) {
  try {
    return Outcome::success(c.fn(inv));
  } catch (const CommandError& e) {
    return Outcome::failure(e.what());
  } catch (const std::exception& e) {
    return Outcome::failure(e.what());
  } catch (...) {
    return Outcome::failure("command " + c.name + " failed");
  }
}

void Dispatcher::dispatch(Request req, ReplyFn reply) const {
  auto it = table_.find(req.cmd);
  if (it == table_.end()) {
    reply(Outcome::failure("Command " + req.cmd + " not found"));
    return;
  }
  std::shared_ptr<const Command> cmd = it->second;
  // Checking stops at the first bad parameter in declared order, and must come before the
  // arguments are moved into the Invocation below.
  for (const Param& p : cmd->params) {
    if (auto reason = check_arg(cmd->name, p, req.args)) {
      reply(Outcome::failure("invalid args `" + p.key + "` for command `" + cmd->name + "`: " + *reason));
      return;
    }
  }
  // Shared, so that a posted task can keep the arguments and `prepared` alive after dispatch() has
  // returned.
  auto inv = std::make_shared<Invocation>(app_, req.cmd, req.label, std::move(req.args), std::move(req.body),
                                          req.load, req.raw);
  if (cmd->at_dispatch) {
    try {
      cmd->at_dispatch(*inv);
    } catch (const std::exception& e) {
      reply(Outcome::failure(e.what()));
      return;
    }
  }
  if (cmd->deferred) {
    // It throws only before it keeps the reply: a refused call is answered at once.
    try {
      // The reply is passed as a copy, leaving this one usable for answering if the call throws.
      cmd->deferred(*inv, reply);
    } catch (const std::exception& e) {
      reply(Outcome::failure(e.what()));
    }
    return;
  }
  // A null executor means running inline on this thread. That is the case for Sync commands, whose
  // own executor is ignored, and for other kinds when no pool has been set.
  Executor* ex = cmd->kind == Kind::Sync ? nullptr : (cmd->kind == Kind::Task ? task_ : blocking_);
  if (cmd->kind != Kind::Sync && cmd->executor) ex = cmd->executor.get();
  if (!ex) {
    reply(run_handler(*cmd, *inv));
    return;
  }
  ex->post([cmd, inv, reply = std::move(reply)]() { reply(run_handler(*cmd, *inv)); });
}

void ThreadPerTask::post(std::function<void()> fn) {
  // Held by shared pointer so the task survives a failed thread creation and can still go to the
  // fallback.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([shared, name = name_]() {
      // Linux limits thread names to 15 characters plus the terminator and rejects longer ones
      // outright, hence the cut.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      (*shared)();
    }).detach();
  } catch (const std::system_error&) {
    if (fallback_) fallback_->post([shared]() { (*shared)(); });
  }
}

}  // namespace fw
