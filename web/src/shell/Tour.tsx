// Draws the coach tour: the welcome and closing cards, and while touring a spotlight over
// the step's real control with a callout beside it. The spotlight lets every pointer event
// through, so the performer meets each step with the real control.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { showState, showVersion, subscribeShow } from "../show/showStore";
import {
  COACH_STEPS,
  beginSteps,
  dismissFinale,
  gateMet,
  goStep,
  markOnboardingAction,
  maybeAutoStartTour,
  onboardingPhase,
  onboardingStepIdx,
  onboardingVersion,
  skipTour,
  subscribeOnboarding,
  type Placement,
} from "./onboarding";
import "./tour.css";

export const POP_W = 320;
export const GAP = 16;
export const MARGIN = 12;
/** The spotlight stands this far outside the target on every side. */
const SPOT_PAD = 4;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface CalloutPlace {
  left: number;
  top: number;
  arrowX: number;
  arrowY: number;
}

/** Where the callout of height h goes beside the target, kept inside the window. */
export function placeCallout(placement: Placement, r: Rect, h: number, winW: number, winH: number): CalloutPlace {
  let left: number;
  let top: number;
  let arrowX: number;
  let arrowY: number;
  switch (placement) {
    case "left":
      left = r.left - POP_W - GAP;
      top = r.top + r.height / 2 - h / 2;
      arrowX = POP_W - 6;
      arrowY = h / 2 - 6;
      break;
    case "right":
      left = r.left + r.width + GAP;
      top = r.top + r.height / 2 - h / 2;
      arrowX = -6;
      arrowY = h / 2 - 6;
      break;
    case "top":
      left = r.left + r.width / 2 - POP_W / 2;
      top = r.top - h - GAP;
      arrowX = POP_W / 2 - 6;
      arrowY = h - 6;
      break;
    case "bottom":
      left = r.left + r.width / 2 - POP_W / 2;
      top = r.top + r.height + GAP;
      arrowX = POP_W / 2 - 6;
      arrowY = -6;
      break;
  }
  // The lower bound wins when the window is too small for the callout.
  left = Math.max(MARGIN, Math.min(left, winW - POP_W - MARGIN));
  top = Math.max(MARGIN, Math.min(top, winH - h - MARGIN));
  return { left, top, arrowX, arrowY };
}

/** The target's last measured rectangle; a hidden target keeps the one it had. */
function useTargetRect(selector: string): Rect | null {
  const [rect, setRect] = useState<Rect | null>(null);
  useLayoutEffect(() => {
    let raf = 0;
    let observed: Element | null = null;
    const measure = () => {
      const el = document.querySelector(selector);
      if (el !== observed) {
        if (observed) ro?.unobserve(observed);
        observed = el;
        if (el) ro?.observe(el);
      }
      if (!el) return;
      const b = el.getBoundingClientRect();
      if (!(b.width > 0)) return;
      setRect((old) =>
        old && old.left === b.left && old.top === b.top && old.width === b.width && old.height === b.height
          ? old
          : { left: b.left, top: b.top, width: b.width, height: b.height },
      );
    };
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(document.body);
    measure();
    // Again once a view switch has laid out.
    raf = requestAnimationFrame(measure);
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    return () => {
      cancelAnimationFrame(raf);
      ro?.disconnect();
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [selector]);
  return rect;
}

function Scrim({ children }: { children: React.ReactNode }) {
  return (
    <div className="tour-scrim">
      <div className="tour-card" role="dialog" aria-modal="true">
        {children}
      </div>
    </div>
  );
}

function Spotlight({ stepIdx }: { stepIdx: number }) {
  const step = COACH_STEPS[stepIdx];
  const rect = useTargetRect(step.target);
  const calloutRef = useRef<HTMLDivElement | null>(null);
  const [place, setPlace] = useState<CalloutPlace | null>(null);
  const met = gateMet(step);

  useLayoutEffect(() => {
    const el = calloutRef.current;
    if (!rect || !el) return;
    const h = el.getBoundingClientRect().height;
    setPlace(placeCallout(step.placement, rect, h, window.innerWidth, window.innerHeight));
  }, [rect, step, met]);

  if (!rect) return null;
  const last = stepIdx === COACH_STEPS.length - 1;
  return (
    <div className="tour-layer">
      <div
        className="tour-spot"
        style={{
          left: rect.left - SPOT_PAD,
          top: rect.top - SPOT_PAD,
          width: rect.width + 2 * SPOT_PAD,
          height: rect.height + 2 * SPOT_PAD,
        }}
      />
      <button type="button" className="tour-skip" onClick={skipTour}>
        Skip setup
      </button>
      <div
        ref={calloutRef}
        className={`tour-callout tour-${step.placement}`}
        style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
      >
        {place && <span className="tour-arrow" style={{ left: place.arrowX, top: place.arrowY }} />}
        <div className="tour-count">
          STEP {stepIdx + 1} / {COACH_STEPS.length}
        </div>
        <h4 className="tour-title">{step.title}</h4>
        <p className="tour-body">{step.body}</p>
        {met && step.done && <p className="tour-done">✓ {step.done}</p>}
        <div className="tour-foot">
          <div className="tour-dots">
            {COACH_STEPS.map((_, i) => (
              <span key={i} className={i === stepIdx ? "tour-dot on" : "tour-dot"} />
            ))}
          </div>
          {stepIdx > 0 && (
            <button type="button" className="tour-back" onClick={() => goStep(stepIdx - 1)}>
              Back
            </button>
          )}
          <button type="button" className={met ? "tour-next glow" : "tour-next"} onClick={() => goStep(stepIdx + 1)}>
            {last ? "Finish" : "Next"}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Tour() {
  useSyncExternalStore(subscribeOnboarding, onboardingVersion);
  useSyncExternalStore(subscribeShow, showVersion);
  const phase = onboardingPhase();
  const liveAudio = showState().hud.audioRero;

  useEffect(() => maybeAutoStartTour(), []);
  useEffect(() => {
    if (phase === "touring" && liveAudio) markOnboardingAction("audio");
  }, [phase, liveAudio]);

  if (phase === "welcome") {
    return (
      <Scrim>
        <div className="tour-eyebrow">Welcome to TAVRO Zive</div>
        <h2>Let's set up your first show.</h2>
        <p>
          A quick, hands-on walk through your real controls — you'll have visuals reacting to your music in about a
          minute.
        </p>
        <div className="tour-actions">
          <button type="button" className="tour-primary" onClick={beginSteps}>
            Show me around
          </button>
          <button type="button" className="tour-quiet" onClick={skipTour}>
            I'll explore on my own
          </button>
        </div>
      </Scrim>
    );
  }
  if (phase === "finale") {
    return (
      <Scrim>
        <div className="tour-eyebrow">You're set</div>
        <h2>Go make something unforgettable.</h2>
        <p>
          Your music is driving the visuals and every control is yours. Replay this anytime from System → About.
        </p>
        <div className="tour-actions">
          <button type="button" className="tour-primary" onClick={dismissFinale}>
            Start your show
          </button>
        </div>
      </Scrim>
    );
  }
  // One spotlight for the whole run: kept across steps, its box and callout glide to the
  // next target instead of being drawn afresh there.
  if (phase === "touring") return <Spotlight stepIdx={onboardingStepIdx()} />;
  return null;
}
