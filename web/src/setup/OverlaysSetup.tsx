// The overlays tab: logos, canned messages and the marquee style are prepared here before the
// show; the show page only triggers them.
import { useRef, useState, useSyncExternalStore } from "react";
import { OverlayLayer } from "../overlay/OverlayLayer";
import {
  LOGO_POSITIONS,
  LOGO_SLOTS,
  MESSAGE_SLOTS,
  addMessage,
  cannedMessages,
  clearLogo,
  configureLogo,
  deleteMessage,
  getMarqueeStyle,
  logoSlots,
  logoUrls,
  overlayVersion,
  setMarqueeStyle,
  subscribeOverlays,
  updateMessage,
  uploadLogo,
  type MarqueeFont,
  type MarqueeMode,
  type OverlayBroadcast,
} from "../overlay/store";
import { stopKeys } from "../ui/stopKeys";
import "./overlaysSetup.css";

export const FONT_CHOICES: readonly { id: MarqueeFont; label: string }[] = [
  { id: "display", label: "Display (brand)" },
  { id: "sans", label: "Clean sans" },
  { id: "serif", label: "Serif" },
  { id: "mono", label: "Mono" },
  { id: "script", label: "Script" },
];

export const SAMPLE_MARQUEE = "YOUR MESSAGE SCROLLS LIKE THIS";
const LOGO_ACCEPT = ".png,.svg,.jpg,.jpeg,.webp";
const LOGO_TYPES = new Set(["png", "svg", "jpg", "jpeg", "webp"]);

/** Whether the store takes a file of this name; decides which message a refused upload gets. */
function supportedLogo(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && LOGO_TYPES.has(name.slice(dot + 1).toLowerCase());
}

function ModeChoice({ value, onChange, label }: { value: MarqueeMode; onChange: (m: MarqueeMode) => void; label: string }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value === "loop" ? "loop" : "once")}>
      <option value="once">show once</option>
      <option value="loop">loop</option>
    </select>
  );
}

/** The row that writes a new canned message; disabled once every slot is used. */
function NewMessage() {
  const [text, setText] = useState("");
  const [mode, setMode] = useState<MarqueeMode>("once");
  const full = cannedMessages().length >= MESSAGE_SLOTS;
  const add = () => {
    if (text.trim() === "") return;
    addMessage(text, mode);
    setText("");
  };
  return (
    <div
      className="ovs-new-msg"
      aria-disabled={full}
      title={full ? `All ${MESSAGE_SLOTS} message slots are in use — remove a canned message to write a new one.` : undefined}
    >
      <input
        placeholder="New message — shoutouts, drink specials, birthdays…"
        value={text}
        disabled={full}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          stopKeys(e);
          if (e.key === "Enter") add();
        }}
      />
      <fieldset disabled={full} className="ovs-plain">
        <ModeChoice value={mode} onChange={setMode} label="Mode of the new message" />
        <button type="button" className="btn" onClick={add}>
          Add
        </button>
      </fieldset>
    </div>
  );
}

export function OverlaysSetup() {
  useSyncExternalStore(subscribeOverlays, overlayVersion);
  const [previewSlot, setPreviewSlot] = useState<number | null>(null);
  const [marqueeOn, setMarqueeOn] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const target = useRef<number | null>(null);

  const slots = logoSlots();
  const urls = logoUrls();
  const messages = cannedMessages();
  const style = getMarqueeStyle();

  // The slot last touched while it still holds a logo, else the first filled one.
  const shownSlot = previewSlot !== null && slots[previewSlot] ? previewSlot : slots.findIndex((s) => s !== null);
  const slot = shownSlot >= 0 ? slots[shownSlot] : null;
  const url = shownSlot >= 0 ? urls[shownSlot] : null;
  const preview: OverlayBroadcast = {
    logo: slot && url ? { url, size: slot.size, pos: slot.pos } : null,
    marquee: marqueeOn ? { text: messages[0]?.text ?? SAMPLE_MARQUEE, mode: "loop", id: 1 } : null,
    marqueeStyle: { ...style },
  };

  const pick = (index: number) => {
    target.current = index;
    picker.current?.click();
  };

  const picked = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    const index = target.current;
    // Reset at once, so picking the same file again still reports a change.
    input.value = "";
    if (!file || index === null) return;
    const bytes = new Uint8Array(await file.arrayBuffer());
    const ok = await uploadLogo(index, file.name, bytes);
    if (ok) {
      setRefused(null);
      setPreviewSlot(index);
    } else if (!supportedLogo(file.name)) {
      setRefused(file.name);
    }
  };

  return (
    <section className="overlays-setup">
      <div className="card-head">OVERLAYS</div>
      <p className="hint">Prep everything here before the show — on the Show page they become one-tap triggers.</p>

      <div className="ovs-preview">
        <OverlayLayer state={preview} blackout={false} />
        <span className="ovs-tag">PREVIEW</span>
        <button type="button" className="btn ovs-preview-btn" onClick={() => setMarqueeOn((on) => !on)}>
          {marqueeOn ? "⏹ Stop marquee preview" : "▶ Preview marquee"}
        </button>
      </div>

      <h3 className="ovs-section">MARQUEE STYLE</h3>
      <div className="ovs-style">
        <label>
          Font
          <select value={style.font} onChange={(e) => setMarqueeStyle({ font: e.target.value as MarqueeFont })}>
            {FONT_CHOICES.map((f) => (
              <option key={f.id} value={f.id}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Color
          <input type="color" value={style.color} onChange={(e) => setMarqueeStyle({ color: e.target.value })} />
        </label>
        <label>
          Size
          <input
            type="range"
            min={2}
            max={12}
            step={0.5}
            value={style.sizeVw}
            onChange={(e) => setMarqueeStyle({ sizeVw: Number(e.target.value) })}
          />
        </label>
        <label>
          Height
          <input
            type="range"
            min={0}
            max={80}
            value={style.bottomPct}
            onChange={(e) => setMarqueeStyle({ bottomPct: Number(e.target.value) })}
          />
        </label>
      </div>
      <p className="hint">Style applies to every message; adjust while one is showing to see it live on the output.</p>

      <h3 className="ovs-section">CANNED MESSAGES</h3>
      <div className="ovs-col-head">MODE</div>
      <NewMessage />
      {messages.map((m) => (
        <div key={m.id} className="ovs-msg">
          <input value={m.text} onChange={(e) => updateMessage(m.id, { text: e.target.value })} onKeyDown={stopKeys} />
          <ModeChoice value={m.mode} onChange={(mode) => updateMessage(m.id, { mode })} label="Mode" />
          <button type="button" className="ovs-x" title="Delete" onClick={() => deleteMessage(m.id)}>
            ✕
          </button>
        </div>
      ))}

      <h3 className="ovs-section">LOGOS</h3>
      <p className="hint">
        Up to ten logos you can flash on the show with keys 1–0. Add once, then set each one's size and screen position — click a logo
        to check its placement in the preview.
      </p>
      <p className="hint">PNG, SVG, JPG or WebP.</p>
      {refused !== null && <p className="ovs-error">{`"${refused}" isn't a supported format — use PNG, SVG, JPG or WebP.`}</p>}

      <div className="ovs-slots">
        {Array.from({ length: LOGO_SLOTS }, (_, i) => {
          const s = slots[i];
          const u = urls[i];
          const n = i + 1;
          return (
            <div key={i} className={s ? "ovs-slot filled" : "ovs-slot"} data-slot={i}>
              <span className="ovs-key">{n % 10}</span>
              {s ? (
                <>
                  <button type="button" className="ovs-logo" title="Show in the preview" onClick={() => setPreviewSlot(i)}>
                    {u ? <img src={u} alt="" /> : "…"}
                  </button>
                  <label className="ovs-size">
                    Size
                    <input
                      type="range"
                      min={6}
                      max={40}
                      value={s.size}
                      onChange={(e) => {
                        setPreviewSlot(i);
                        configureLogo(i, { size: Number(e.target.value) });
                      }}
                    />
                    <span>{s.size}%</span>
                  </label>
                  <div className="ovs-pos-wrap">
                    Position
                    <div className="ovs-pos" role="radiogroup" aria-label={`Logo ${n} position`}>
                      {LOGO_POSITIONS.map((p) => (
                        <input
                          key={p}
                          type="radio"
                          name={`logo-${i}-pos`}
                          value={p}
                          aria-label={p}
                          checked={s.pos === p}
                          onChange={() => {
                            setPreviewSlot(i);
                            configureLogo(i, { pos: p });
                          }}
                        />
                      ))}
                    </div>
                  </div>
                  <div className="ovs-slot-actions">
                    <button type="button" className="btn" onClick={() => pick(i)}>
                      Replace
                    </button>
                    <button type="button" className="btn" onClick={() => void clearLogo(i)}>
                      Remove
                    </button>
                  </div>
                </>
              ) : (
                <button type="button" className="ovs-add" onClick={() => pick(i)}>
                  + add
                </button>
              )}
            </div>
          );
        })}
      </div>
      <input ref={picker} type="file" accept={LOGO_ACCEPT} hidden onChange={(e) => void picked(e.currentTarget)} />
    </section>
  );
}
