import { SignInForm } from "./SignInForm";
import "./account.css";

/** The sign-in wall over the whole control window while nobody is signed in. */
export function WelcomeGate() {
  return (
    <div className="welcome-gate">
      <div className="welcome-card">
        <div className="welcome-brand">
          TAVRO <em>Zive</em>
        </div>
        <div className="welcome-tag">Audio-reactive visuals for DJs &amp; VJs.</div>
        <div className="welcome-line">Sign in or create your account to go live.</div>
        <SignInForm />
      </div>
    </div>
  );
}
