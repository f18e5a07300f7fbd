/*
 * Adds the page commands for the senders to the dispatcher. One switches a sender of a given kind
 * on or off; the others feed the frame receiver kept in OutputState, output_sync with the page's
 * clock and output_frame with a frame's bytes. Those two take receiver_mu first, because the
 * receiver has no lock of its own.
 */
#include "sender_commands.hpp"

#include "framework/app.hpp"
#include "framework/encoding.hpp"
#include "output/state.hpp"

#include <array>

namespace tavro {

namespace {

using fw::ArgType;
using fw::Kind;

}  // namespace

void register_sender_commands(fw::Dispatcher& d, UsageTracker track, bool posted_frames) {
  d.add({"sender_set_enabled",
         Kind::Task,
         {{"kind", ArgType::String}, {"enabled", ArgType::Boolean}},
         [track](fw::Invocation& inv) -> fw::json {
           std::string kind = inv.str("kind");
           bool enabled = inv.boolean("enabled");
           set_sender_enabled(*inv.app().state<OutputState>().senders, kind, enabled);
           // An empty tracker is allowed, and calling an empty std::function would throw. The
           // event follows the switch, so a switch that throws is not recorded.
           if (track) track(inv.app(), "sender_toggled", {{"kind", kind}, {"enabled", enabled}});
           return nullptr;
         }});
  if (!posted_frames) return;
  d.add({"output_sync", Kind::Task, {{"tJs", ArgType::Number}}, [](fw::Invocation& inv) -> fw::json {
           auto& out = inv.app().state<OutputState>();
           std::lock_guard lk(out.receiver_mu);
           out.receiver.sync(inv.num("tJs"));
           return nullptr;
         }});
  d.add({"output_frame", Kind::Task, {}, [](fw::Invocation& inv) -> fw::json {
           // A raw body, or the same bytes as Base64 text under "body" where the page's
           // messages can only carry text.
           std::optional<std::vector<uint8_t>> decoded;
           // Points at the invocation's own bytes or into decoded, which is declared out here so
           // that it outlives the branch that fills it.
           const std::vector<uint8_t>* body = nullptr;
           if (inv.raw()) {
             body = &inv.body();
           } else if (inv.has("body") && inv.args()["body"].is_string()) {
             decoded = fw::base64_decode(inv.args()["body"].get_ref<const std::string&>());
             // Text that does not decode leaves body null and ends in the same error as a missing
             // body.
             if (decoded) body = &*decoded;
           }
           if (!body) throw fw::CommandError("expected a raw byte body");
           auto& out = inv.app().state<OutputState>();
           std::lock_guard lk(out.receiver_mu);
           receive_output_frame(out.receiver, body->data(), body->size());
           return nullptr;
         }});
}

}  // namespace tavro
