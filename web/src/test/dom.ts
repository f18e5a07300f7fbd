// Rendering React views into jsdom for tests, without a testing library.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function container(): HTMLElement {
  const el = document.createElement("div");
  document.body.appendChild(el);
  return el;
}

/** A view mounted with awaited updates: effects and the promises they start settle in each. */
export interface Mounted {
  container: HTMLElement;
  root: Root;
  rerender(node: ReactNode): Promise<void>;
  unmount(): Promise<void>;
}

export async function mount(node: ReactNode): Promise<Mounted> {
  const el = container();
  const root = createRoot(el);
  await act(async () => root.render(node));
  return {
    container: el,
    root,
    async rerender(n) {
      await act(async () => root.render(n));
    },
    async unmount() {
      await act(async () => root.unmount());
      el.remove();
    },
  };
}

/** A view mounted with synchronous updates: each returns once React has committed. */
export interface MountedNow {
  container: HTMLElement;
  render(node: ReactNode): void;
  unmount(): void;
}

export function mountNow(node: ReactNode): MountedNow {
  const el = container();
  let root: Root | null = createRoot(el);
  const m: MountedNow = {
    container: el,
    render(n) {
      act(() => root!.render(n));
    },
    unmount() {
      act(() => root?.unmount());
      root = null;
      el.remove();
    },
  };
  m.render(node);
  return m;
}

/** Runs a change (a store write, a click, a timer) inside act and lets effects settle. */
export async function step(fn: () => unknown = () => {}): Promise<void> {
  await act(async () => {
    await fn();
  });
}

export function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error("nothing to click");
  return step(() => {
    (el as HTMLElement).click();
  });
}

/** Sets an input's value the way typing does, so React's change handler sees it. */
export function typeInto(el: Element | null | undefined, value: string): Promise<void> {
  if (!el) throw new Error("no field to type into");
  const input = el as HTMLInputElement;
  return step(() => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export function key(el: Element | null | undefined, k: string): Promise<void> {
  if (!el) throw new Error("no element for the key");
  return step(() => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
  });
}

/** The buttons whose text is exactly `text`. */
export function buttons(root: ParentNode, text: string): HTMLButtonElement[] {
  return [...root.querySelectorAll("button")].filter((b) => b.textContent?.trim() === text);
}

export function button(root: ParentNode, text: string): HTMLButtonElement {
  const [b] = buttons(root, text);
  if (!b) throw new Error(`no button "${text}"`);
  return b;
}

export function texts(root: ParentNode, selector: string): string[] {
  return [...root.querySelectorAll(selector)].map((e) => e.textContent ?? "");
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement | null {
  return ([...root.querySelectorAll(selector)] as HTMLElement[]).find((e) => e.textContent?.trim() === text) ?? null;
}
