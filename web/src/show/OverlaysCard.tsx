// The show page's overlay triggers: one tap per prepared logo and canned message, and a
// one-off message line.
import { useState, useSyncExternalStore } from "react";
import {
  activeLogoIndex,
  activeMessage,
  cannedMessages,
  lastMarqueeText,
  logoSlots,
  logoUrls,
  overlayVersion,
  sendMarquee,
  subscribeOverlays,
  toggleLogo,
  toggleMessage,
} from "../overlay/store";
import { stopKeys } from "../ui/stopKeys";
import "./showCards.css";

const PILL_CHARS = 26;
/** The first canned message answers to Shift+5. */
const FIRST_MESSAGE_KEY = 5;

function cut(text: string): string {
  return text.length > PILL_CHARS ? text.slice(0, PILL_CHARS) + "…" : text;
}

function AdHoc() {
  const [text, setText] = useState(() => lastMarqueeText());
  return (
    <div className="adhoc">
      <input
        placeholder="One-off message…"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          stopKeys(e);
          if (e.key === "Enter") sendMarquee(text);
        }}
      />
      <button type="button" className="btn" onClick={() => sendMarquee(text)}>
        Send
      </button>
    </div>
  );
}

export function OverlaysCard() {
  useSyncExternalStore(subscribeOverlays, overlayVersion);
  const slots = logoSlots();
  const urls = logoUrls();
  const showing = activeLogoIndex();
  const messages = cannedMessages();
  const active = activeMessage();
  const anyLogo = slots.some((s) => s !== null);

  return (
    <div className="card overlay-card">
      <div className="card-head">OVERLAYS</div>
      {!anyLogo && messages.length === 0 && <p className="hint">Load logos and canned messages in the Overlays tab first.</p>}
      {anyLogo && (
        <div className="logo-btns">
          {slots.map((s, i) => {
            if (!s) return null;
            const digit = (i + 1) % 10;
            const on = showing === i;
            return (
              <button
                key={i}
                type="button"
                className={on ? "logo-btn on" : "logo-btn"}
                aria-pressed={on}
                title={`${on ? "Hide" : "Show"} — ${digit}`}
                onClick={() => toggleLogo(i)}
              >
                {urls[i] ? <img src={urls[i]!} alt="" /> : "…"}
                <span className="key">{digit}</span>
              </button>
            );
          })}
        </div>
      )}
      {messages.length > 0 && (
        <div className="msg-pills">
          {messages.map((m, i) => {
            const on = active === m.id;
            return (
              <button
                key={m.id}
                type="button"
                className={on ? "msg-pill on" : "msg-pill"}
                aria-pressed={on}
                title={m.mode === "loop" ? "Loops until you stop it" : "One pass"}
                onClick={() => toggleMessage(m.id)}
              >
                <span className="key">⇧{FIRST_MESSAGE_KEY + i}</span> {m.mode === "loop" ? "∞ " : "➤ "}
                {cut(m.text)}
              </button>
            );
          })}
        </div>
      )}
      <AdHoc />
    </div>
  );
}
