// E-mail sign-in: by password, by a mailed link (pasted or opened as a deep link), the
// pending sign-in file that remembers who asked for a link, and the deep-link completion.
#pragma once

#include "identity.hpp"
#include "session.hpp"

#include "framework/dispatch.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tavro::account {

/// What the sign-in paths reach outside themselves, replaceable in tests.
struct SigninDeps {
  DataDir data_dir;                              // the application data folder
  std::function<IdentityConfig()> config;        // identity_config() when empty
  std::function<void(const std::string&, const fw::json&)> track;  // usage events; none when empty
  std::function<void(const std::string&)> out;   // one line to standard output, "\n" included
};

/// The e-mail link sign-in in progress: who asked, from which device.
struct PendingSignin {
  std::string email;
  std::string device_id;
  std::string device_name;
};

/// Compact JSON, members in the order email, device_id, device_name.
std::string pending_signin_json(const PendingSignin& p);

/// Reads a pending record: the three members as strings, others ignored, none twice.
/// The error is the reader's message with its line and column.
struct PendingRead {
  std::optional<PendingSignin> value;
  std::string error;
};
PendingRead parse_pending_signin(const std::string& bytes);

/// `pending-signin.json` in the application data folder (created when missing).
PathResult pending_signin_path(const DataDir& data_dir);

/// The one-time code of a sign-in link, or the trimmed text itself (a pasted bare code).
std::string oob_code_from_link(const std::string& link);

/// The address cut at its first "?" or "#": what a log line may show of a link.
std::string link_for_log(const std::string& link);

struct SigninResult {
  std::optional<fw::json> status;  // AccountStatus on success
  std::string error;
};

SigninResult account_sign_in(const SigninDeps& deps, const std::string& email, const std::string& password);
/// nullopt on success, else the error text.
std::optional<std::string> account_send_link(const SigninDeps& deps, const std::string& email,
                                             const std::string& device_id, const std::string& device_name);
SigninResult complete_email_link_sign_in(const SigninDeps& deps, const std::string& email, const std::string& link);
SigninResult account_sign_in_link(const SigninDeps& deps, const std::string& email, const std::string& link);

/// The deep-link completion's outcome: the event for the control window and its payload.
struct DeepLinkOutcome {
  std::string event;  // "account-updated" or "account-error"
  fw::json payload;
};
/// Completes the pending sign-in with a link the system handed over. Blocking.
DeepLinkOutcome complete_deep_link_sign_in(const SigninDeps& deps, const std::string& link);

/// Registers account_sign_in, account_send_link and account_sign_in_link.
void register_signin_commands(fw::Dispatcher& d, SigninDeps deps = {});

}  // namespace tavro::account
