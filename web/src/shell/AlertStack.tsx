import { useSyncExternalStore } from "react";
import { activeAlerts, alertsVersion, dismissAlert, subscribeAlerts } from "./alerts";

export function AlertStack() {
  useSyncExternalStore(subscribeAlerts, alertsVersion);
  const list = activeAlerts();
  if (list.length === 0) return null;
  return (
    <div className="alert-stack" role="status">
      {list.map((a) => (
        <div key={a.id} className={`alert alert-${a.severity}`}>
          <span className="alert-text">{a.text}</span>
          <button type="button" className="alert-dismiss" title="Dismiss" onClick={() => dismissAlert(a.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
