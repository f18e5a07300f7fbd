// Rendering React views into jsdom for tests, without a testing library.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  render(node: ReactNode): void;
  unmount(): void;
}

export function mount(node: ReactNode): Mounted {
  const container = document.createElement("div");
  document.body.appendChild(container);
  let root: Root | null = createRoot(container);
  const m: Mounted = {
    container,
    render(n) {
      act(() => root!.render(n));
    },
    unmount() {
      act(() => root?.unmount());
      root = null;
      container.remove();
    },
  };
  m.render(node);
  return m;
}

/** Runs an interaction and lets React apply what it caused. */
export async function interact(fn: () => void | Promise<void>): Promise<void> {
  await act(async () => {
    await fn();
  });
}

export function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error("nothing to click");
  return interact(() => {
    (el as HTMLElement).click();
  });
}

/** Sets an input's value the way typing does, so React's change handler sees it. */
export function typeInto(el: Element | null | undefined, value: string): Promise<void> {
  if (!el) throw new Error("no field to type into");
  const input = el as HTMLInputElement;
  return interact(() => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export function key(el: Element | null | undefined, k: string): Promise<void> {
  if (!el) throw new Error("no element for the key");
  return interact(() => {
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
