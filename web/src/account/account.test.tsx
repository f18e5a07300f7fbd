// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, step } from "../test/dom";

vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig<typeof import("../host")>()));

let host: FakeHost;
type Store = typeof import("./store");
let A: Store;

beforeEach(async () => {
  host = makeFakeHost();
  ref.host = host;
  vi.resetModules();
  A = await import("./store");
});
afterEach(() => vi.useRealTimers());

function typeInto(input: HTMLInputElement, value: string) {
  return step(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("account store", () => {
  it("hydrates from account_status; null and failures leave nobody signed in", async () => {
    host.on("account_status", () => ({ email: "dj@x" }));
    await A.hydrateAccount();
    expect(A.accountStatus()).toEqual({ email: "dj@x" });
    expect(host.diag()).toContain("tick: account hydrated dj@x");

    vi.resetModules();
    A = await import("./store");
    host.on("account_status", () => {
      throw "boom";
    });
    await A.hydrateAccount();
    expect(A.accountStatus()).toBeNull();
    expect(host.diag()).toContain("err: account hydrate: boom");
  });

  it("deep-link events adopt the status and raise the alerts, once per text", async () => {
    host.on("account_status", () => null);
    await A.hydrateAccount();
    const alerts = await import("../shell/alerts");
    const seen: number[] = [];
    A.subscribeAccount(() => seen.push(A.accountVersion()));
    host.emit("account-updated", { email: null });
    expect(A.accountStatus()).toEqual({ email: null });
    host.emit("account-updated", { email: null });
    host.emit("account-error", "no sign-in in progress — request a link in the app first");
    expect(alerts.activeAlerts().map((a) => [a.severity, a.text])).toEqual([
      ["info", "Signed in as your account"],
      ["warn", "Sign-in link failed: no sign-in in progress — request a link in the app first"],
    ]);
    expect(seen).toEqual([2, 3]);
    expect(host.diag()).toContain("tick: account updated (deep link)");
  });

  it("sends one device id, made on first need, and a device name except for browser sign-in", async () => {
    host.on("account_sign_in", () => ({ email: "a@b" }));
    host.on("account_send_link", () => null);
    host.on("account_sign_in_oauth", () => ({ email: "" }));
    await A.signIn("a@b", "pw");
    await A.sendSignInLink("a@b");
    await A.signInWithProvider("google");
    const [si, link, oauth] = [host.sent("account_sign_in")[0], host.sent("account_send_link")[0], host.sent("account_sign_in_oauth")[0]];
    expect(si.deviceId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(link.deviceId).toBe(si.deviceId);
    expect(oauth).toEqual({ provider: "google", deviceId: si.deviceId });
    expect(si.deviceName).toBe("TAVRO Zive");
    expect(host.sent("store_set_setting").filter((a) => a.key === "device.id")).toEqual([{ key: "device.id", value: JSON.stringify(si.deviceId) }]);
    expect(A.accountStatus()).toEqual({ email: "" });
    expect(host.diag()).toEqual(expect.arrayContaining(["tick: signed in", "tick: sign-in link sent", "tick: signed in (google)"]));
  });

  it("takes the device id the host made, writing none of its own", async () => {
    host.on("device_id", () => "4f1c2b3a-0000-4000-8000-00000000abcd");
    host.on("account_sign_in", () => ({ email: "a@b" }));
    host.on("account_sign_in_oauth", () => ({ email: "a@b" }));
    await A.signIn("a@b", "pw");
    await A.signInWithProvider("apple");
    expect(host.sent("account_sign_in")[0].deviceId).toBe("4f1c2b3a-0000-4000-8000-00000000abcd");
    expect(host.sent("account_sign_in_oauth")[0]).toEqual({ provider: "apple", deviceId: "4f1c2b3a-0000-4000-8000-00000000abcd" });
    // Asked once; the second sign-in reads the window's copy.
    expect(host.sent("device_id")).toHaveLength(1);
    expect(host.sent("store_set_setting").filter((a) => a.key === "device.id")).toEqual([]);
  });

  it("a failed command rejects with the host's text and keeps the status", async () => {
    host.on("account_sign_in", () => {
      throw "That password is not right.";
    });
    await expect(A.signIn("a@b", "x")).rejects.toBe("That password is not right.");
    expect(A.accountStatus()).toBeNull();
    host.on("account_sign_in_link", () => ({ email: "a@b" }));
    host.on("account_sign_out", () => null);
    await A.signInWithLink("a@b", "https://l");
    await A.signOut();
    expect(A.accountStatus()).toBeNull();
    expect(host.diag()).not.toContain("tick: signed in");
    expect(host.diag()).toEqual(expect.arrayContaining(["tick: signed in (link)", "tick: signed out"]));
  });
});

describe("sign-in form", () => {
  async function form() {
    const { SignInForm } = await import("./SignInForm");
    const m = await mount(<SignInForm />);
    const email = m.container.querySelector('input[type="email"]') as HTMLInputElement;
    return { m, c: m.container, email };
  }

  it("link mode: blank address disabled, trimmed address sent, typing brings the button back", async () => {
    host.on("account_send_link", () => null);
    const { m, c, email } = await form();
    const send = () => byText(c, "button", "Email me a sign-in link") as HTMLButtonElement | null;
    expect(send()!.disabled).toBe(true);
    await typeInto(email, "   ");
    expect(send()!.disabled).toBe(true);
    await typeInto(email, "  dj@x  ");
    await click(send());
    expect(host.sent("account_send_link")[0].email).toBe("dj@x");
    expect(c.querySelector(".signin-hint")!.textContent).toBe(
      "Sent. Click the link in the email — this app signs in by itself. (No luck? Paste the link or its code below.)",
    );
    expect((c.querySelector('input[placeholder="paste the sign-in link here"]') as HTMLInputElement)).not.toBeNull();
    expect((byText(c, "button", "Continue") as HTMLButtonElement).disabled).toBe(true);
    await typeInto(email, "dj@y");
    expect(send()).not.toBeNull();
    await m.unmount();
  });

  it("shows the host's message word for word and ignores clicks while busy", async () => {
    let release!: () => void;
    host.on("account_sign_in_oauth", () => new Promise((_, reject) => (release = () => reject("Browser sign-in timed out."))));
    const { m, c } = await form();
    await click(byText(c, "button", "Continue with Apple"));
    expect((byText(c, "button", "Continue with Google") as HTMLButtonElement).disabled).toBe(true);
    await click(byText(c, "button", "Use a password instead"));
    expect(host.sent("account_sign_in_oauth")).toHaveLength(1);
    await step(() => release());
    expect(c.querySelector(".signin-error")!.textContent).toBe("Browser sign-in timed out.");
    await m.unmount();
  });

  it("password mode sends the password as typed and empties it on success", async () => {
    host.on("account_sign_in", () => ({ email: "dj@x" }));
    const { m, c, email } = await form();
    await click(byText(c, "button", "Use a password instead"));
    expect(byText(c, "button", "Use an emailed sign-in link instead")).not.toBeNull();
    const pw = c.querySelector('input[type="password"]') as HTMLInputElement;
    await typeInto(email, " dj@x ");
    expect((byText(c, "button", "Sign in") as HTMLButtonElement).disabled).toBe(true);
    await typeInto(pw, " secret ");
    await click(byText(c, "button", "Sign in"));
    expect(host.sent("account_sign_in")[0]).toMatchObject({ email: "dj@x", password: " secret " });
    expect(pw.value).toBe("");
    expect(A.accountStatus()).toEqual({ email: "dj@x" });
    await m.unmount();
  });

  it("keys typed in the fields do not reach the window", async () => {
    const { m, email } = await form();
    const seen: string[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(e.code);
    window.addEventListener("keydown", onKey);
    email.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyB", key: "b", bubbles: true }));
    window.removeEventListener("keydown", onKey);
    expect(seen).toEqual([]);
    await m.unmount();
  });
});

describe("gate and card", () => {
  it("the gate carries the brand and the lines; the card shows the address and signs out", async () => {
    const { WelcomeGate } = await import("./WelcomeGate");
    const g = await mount(<WelcomeGate />);
    expect(g.container.querySelector(".welcome-brand")!.textContent).toBe("TAVRO Zive");
    expect(g.container.querySelector(".welcome-tag")!.textContent).toBe("Audio-reactive visuals for DJs & VJs.");
    expect(g.container.querySelector(".welcome-line")!.textContent).toBe("Sign in or create your account to go live.");
    await g.unmount();

    host.on("account_status", () => ({ email: null }));
    host.on("account_sign_out", () => null);
    await A.hydrateAccount();
    const { AccountCard } = await import("./AccountCard");
    const m = await mount(<AccountCard />);
    expect(m.container.querySelector(".account-row")!.textContent).toBe("Signed in as ");
    await step(() => host.emit("account-updated", { email: "dj@x" }));
    expect(m.container.querySelector(".account-email")!.textContent).toBe("dj@x");
    await click(byText(m.container, "button", "Sign out"));
    expect(A.accountStatus()).toBeNull();
    await m.unmount();
  });
});
