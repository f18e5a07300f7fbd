// The show's alerts: warnings stay until dismissed or resolved by their source, notices
// go after a while. One text shows once, whatever its severity, so a source that keeps
// reporting the same condition never stacks copies.
import { versionStore } from "../versionStore";

export type AlertSeverity = "warn" | "info";

export interface ShowAlert {
  id: number;
  severity: AlertSeverity;
  text: string;
}

export const INFO_TTL_MS = 8000;

let alerts: readonly ShowAlert[] = [];
let nextId = 1;
const changes = versionStore();

function changed(next: readonly ShowAlert[]): void {
  alerts = next;
  changes.notify();
}

export function activeAlerts(): readonly ShowAlert[] {
  return alerts;
}

export function alertsVersion(): number {
  return changes.version();
}

export function subscribeAlerts(listener: () => void): () => void {
  return changes.subscribe(listener);
}

export function pushAlert(severity: AlertSeverity, text: string): void {
  if (alerts.some((a) => a.text === text)) return;
  const id = nextId++;
  changed([...alerts, { id, severity, text }]);
  // By id, so that the timer of an earlier alert never takes a later one of the same text.
  if (severity === "info") setTimeout(() => dismissAlert(id), INFO_TTL_MS);
}

export function dismissAlert(id: number): void {
  if (!alerts.some((a) => a.id === id)) return;
  changed(alerts.filter((a) => a.id !== id));
}

export function resolveAlert(text: string): void {
  if (!alerts.some((a) => a.text === text)) return;
  changed(alerts.filter((a) => a.text !== text));
}
