// Who is signed in, as the control window knows it. The host does the work (it keeps the
// session file and talks to the identity service); this store only calls its commands,
// keeps the status they return and reacts to a deep-link sign-in finishing.
import { diag } from "../diag";
import { invoke, listen } from "../host";
import { kvAdopt, kvGet, kvSet } from "../settingsKv";
import { pushAlert } from "../shell/alerts";
import { errorText } from "../errorText";
import { versionStore } from "../versionStore";

export interface AccountStatus {
  email: string | null;
}

export type OAuthProvider = "google" | "facebook" | "apple";

export const DEVICE_NAME = "TAVRO Zive";

let status: AccountStatus | null = null;
const changes = versionStore();

function setStatus(next: AccountStatus | null): void {
  status = next;
  changes.notify();
}

export function accountStatus(): AccountStatus | null {
  return status;
}

export function accountVersion(): number {
  return changes.version();
}

export function subscribeAccount(listener: () => void): () => void {
  return changes.subscribe(listener);
}

function asStatus(x: unknown): AccountStatus | null {
  if (!x || typeof x !== "object") return null;
  const email = (x as { email?: unknown }).email;
  return { email: typeof email === "string" ? email : null };
}

/** The install's device id. The host makes it (once, with the store), so this window and
 * the host's usage events always agree on one id; without an answer the window makes it. */
async function deviceId(): Promise<string> {
  const stored = kvGet<unknown>("device.id");
  if (typeof stored === "string" && stored !== "") return stored;
  try {
    const fromHost = await invoke<unknown>("device_id");
    if (typeof fromHost === "string" && fromHost !== "") {
      kvAdopt("device.id", fromHost);
      return fromHost;
    }
  } catch {
    // An older host without the command.
  }
  const id = crypto.randomUUID().toLowerCase();
  kvSet("device.id", id);
  return id;
}

export async function hydrateAccount(): Promise<void> {
  listen<unknown>("account-updated", (e) => {
    const next = asStatus(e.payload);
    setStatus(next);
    diag("tick: account updated (deep link)");
    pushAlert("info", "Signed in as " + (next?.email ?? "your account"));
  }).catch(() => {});
  listen<unknown>("account-error", (e) => {
    pushAlert("warn", "Sign-in link failed: " + String(e.payload));
  }).catch(() => {});
  try {
    const result = asStatus(await invoke<unknown>("account_status"));
    setStatus(result);
    if (result) diag(`tick: account hydrated ${result.email ?? ""}`);
  } catch (e) {
    diag(`err: account hydrate: ${errorText(e)}`);
  }
}

export async function signIn(email: string, password: string): Promise<void> {
  const r = await invoke<unknown>("account_sign_in", { email, password, deviceId: await deviceId(), deviceName: DEVICE_NAME });
  setStatus(asStatus(r));
  diag("tick: signed in");
}

export async function sendSignInLink(email: string): Promise<void> {
  await invoke("account_send_link", { email, deviceId: await deviceId(), deviceName: DEVICE_NAME });
  diag("tick: sign-in link sent");
}

export async function signInWithLink(email: string, link: string): Promise<void> {
  const r = await invoke<unknown>("account_sign_in_link", { email, link, deviceId: await deviceId(), deviceName: DEVICE_NAME });
  setStatus(asStatus(r));
  diag("tick: signed in (link)");
}

export async function signInWithProvider(provider: OAuthProvider): Promise<void> {
  const r = await invoke<unknown>("account_sign_in_oauth", { provider, deviceId: await deviceId() });
  setStatus(asStatus(r));
  diag(`tick: signed in (${provider})`);
}

export async function signOut(): Promise<void> {
  await invoke("account_sign_out");
  setStatus(null);
  diag("tick: signed out");
}
