// Process start-up: the application with its plug-ins and managed states, the set-up hook,
// and the context thread.
#pragma once

#include "framework/app.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

/// Stack of the context thread: the generated context is large and built recursively.
inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;

/// The places where start-up meets the operating system, replaceable in tests.
struct StartupSeams {
  /// Starts fn on a new thread with the given stack size and waits for it; returns 0 or
  /// the system error number when the thread cannot be created.
  std::function<int(std::size_t stack, std::function<void()> fn)> run_on_thread;
  /// Builds the framework context; throws on failure.
  std::function<std::unique_ptr<fw::Context>()> build_context;
  /// Builds and runs the application; only returns when building failed.
  std::function<fw::Builder::Result(fw::Builder&, std::unique_ptr<fw::Context>)> run_app;
};

StartupSeams default_seams();

/// The body of the context thread.
std::unique_ptr<fw::Context> create_app_context();

/// The set-up hook, called once after the windows exist and before the first page request.
std::optional<std::string> setup_app(fw::App& app);

/// Window events: the control window's close ends the application; the output window is
/// never destroyed.
void handle_window_event(fw::App& app, fw::WindowEvent& ev);

/// Base folders that pages may ask for by name ("AppData", "Home", "Temp").
std::optional<std::string> base_directory(const std::string& name);

/// The plug-ins, in registration order: single instance, deep link, opener, process,
/// file system, updater, then the framework's own app, event and path services.
/// `args` is the program's argument list, its path first.
std::vector<fw::Plugin> app_plugins(const std::vector<std::string>& args = {});

/// Registers every host command.
void register_commands(fw::Dispatcher& d);

/// Turns the process into the running application. Returns the exit status only when
/// start-up failed (101 for the fatal failures).
int run(const StartupSeams& seams = default_seams(), const std::vector<std::string>& args = {});

}  // namespace tavro
