import { useRef, useState, type KeyboardEvent } from "react";
import { sendSignInLink, signIn, signInWithLink, signInWithProvider, type OAuthProvider } from "./store";
import { errorText } from "../errorText";

/** Typing in the form must never reach the show's keyboard shortcuts. */
const stopKeys = (e: KeyboardEvent) => e.stopPropagation();

const PROVIDERS: readonly [OAuthProvider, string][] = [
  ["apple", "Continue with Apple"],
  ["google", "Continue with Google"],
  ["facebook", "Continue with Facebook"],
];

export function SignInForm() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [usePassword, setUsePassword] = useState(false);
  const [linkSent, setLinkSent] = useState(false);
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The guard reads a ref: two clicks in one frame would both see a stale `busy`.
  const busyRef = useRef(false);

  const run = async (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const trimmed = email.trim();
  const sendLink = () =>
    run(async () => {
      await sendSignInLink(trimmed);
      setLinkSent(true);
    });
  const submitPassword = () => {
    if (busy || trimmed === "" || password === "") return;
    void run(async () => {
      await signIn(trimmed, password);
      setPassword("");
    });
  };
  const submitLink = () => {
    if (busy || link.trim() === "") return;
    void run(async () => {
      await signInWithLink(trimmed, link.trim());
      setLink("");
      setLinkSent(false);
    });
  };

  return (
    <div className="signin">
      {PROVIDERS.map(([p, label]) => (
        <button key={p} type="button" className="signin-provider" disabled={busy} onClick={() => run(() => signInWithProvider(p))}>
          {label}
        </button>
      ))}
      <div className="signin-divider">or use your email</div>
      <input
        type="email"
        placeholder="email"
        autoComplete="username"
        value={email}
        onKeyDown={stopKeys}
        onChange={(e) => {
          setEmail(e.target.value);
          setLinkSent(false);
        }}
      />
      {usePassword ? (
        <>
          <input
            type="password"
            placeholder="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === "Enter") submitPassword();
            }}
          />
          <button type="button" className="signin-primary" disabled={busy || trimmed === "" || password === ""} onClick={submitPassword}>
            {busy ? "Signing in…" : "Sign in"}
          </button>
        </>
      ) : !linkSent ? (
        <button type="button" className="signin-primary" disabled={busy || trimmed === ""} onClick={() => sendLink()}>
          {busy ? "Sending…" : "Email me a sign-in link"}
        </button>
      ) : (
        <>
          <p className="signin-hint">
            Sent. Click the link in the email — this app signs in by itself. (No luck? Paste the link or its code below.)
          </p>
          <input
            placeholder="paste the sign-in link here"
            value={link}
            onChange={(e) => setLink(e.target.value)}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === "Enter") submitLink();
            }}
          />
          <button type="button" className="signin-primary" disabled={busy || link.trim() === ""} onClick={submitLink}>
            {busy ? "Signing in…" : "Continue"}
          </button>
          <button type="button" className="signin-secondary" disabled={busy} onClick={() => sendLink()}>
            Send a fresh link
          </button>
        </>
      )}
      {error !== null && <div className="signin-error">{error}</div>}
      <button
        type="button"
        className="signin-toggle"
        onClick={() => {
          setUsePassword((u) => !u);
          setError(null);
        }}
      >
        {usePassword ? "Use an emailed sign-in link instead" : "Use a password instead"}
      </button>
    </div>
  );
}
