import { useSyncExternalStore } from "react";
import { accountStatus, accountVersion, signOut, subscribeAccount } from "./store";
import "./account.css";

export function AccountCard() {
  useSyncExternalStore(subscribeAccount, accountVersion);
  const status = accountStatus();
  return (
    <div className="v-card account-card">
      <h3>ACCOUNT</h3>
      <div className="account-row">
        <span className="account-label">Signed in as</span> <span className="account-email">{status?.email ?? ""}</span>
      </div>
      <div className="account-row">
        {/* A failed sign-out keeps the card; the failure reaches the log through the
            unhandled-rejection tap. */}
        <button type="button" className="small" onClick={() => void signOut()}>
          Sign out
        </button>
      </div>
    </div>
  );
}
