/*
 * Decodes Base64 text and registers the page commands that switch senders and feed the frame
 * receiver. A frame arrives raw or as text; text goes through the decoder first, and both forms
 * then reach the receiver as plain bytes. The receiver is shared through OutputState, so its lock
 * is held around each use.
 */
#include "commands.hpp"

#include "framework/app.hpp"
#include "output/state.hpp"

#include <array>

namespace tavro {

namespace {

using fw::ArgType;
using fw::Kind;

}  // namespace

// Strict decoding: a character outside the alphabet, line breaks and spaces included, rejects the
// whole text. Empty text gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> decode_base64_bytes(const std::string& text) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Strips at most two padding signs; a third stays in the text and is rejected by the table.
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=' && text.size() - n < 2) --n;
  // One leftover character carries only 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // bits counts the bits in acc not yet written out; older ones above them are cut off by the
    // cast. "TWE=" gives 19, 22, 4: after two characters 12 bits are held, 77 goes out and 4
    // remain; after the third, 97 goes out and the last 2 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

void register_sender_commands(fw::Dispatcher& d, UsageTracker track, bool posted_frames) {
  d.add({"sender_set_enabled",
         Kind::Task,
         {{"kind", ArgType::String}, {"enabled", ArgType::Boolean}},
         [track](fw::Invocation& inv) -> fw::json {
           std::string kind = inv.str("kind");
           bool enabled = inv.boolean("enabled");
           set_sender_enabled(*inv.app().state<OutputState>().senders, kind, enabled);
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
           const std::vector<uint8_t>* body = nullptr;
           if (inv.raw()) {
             body = &inv.body();
           } else if (inv.has("body") && inv.args()["body"].is_string()) {
             decoded = decode_base64_bytes(inv.args()["body"].get_ref<const std::string&>());
             // A failed decode leaves body null, so the check below reports it.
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
