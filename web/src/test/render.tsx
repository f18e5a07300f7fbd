// Renders a component into a jsdom container with React's act, for view tests.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  root: Root;
  rerender(node: ReactNode): Promise<void>;
  unmount(): Promise<void>;
}

export async function mount(node: ReactNode): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => root.render(node));
  return {
    container,
    root,
    async rerender(n) {
      await act(async () => root.render(n));
    },
    async unmount() {
      await act(async () => root.unmount());
      container.remove();
    },
  };
}

/** Runs a change (a store write, a click, a timer) inside act and lets effects settle. */
export async function step(fn: () => unknown = () => {}): Promise<void> {
  await act(async () => {
    await fn();
  });
}

export function click(el: Element | null): Promise<void> {
  if (!el) throw new Error("nothing to click");
  return step(() => (el as HTMLElement).click());
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement | null {
  return ([...root.querySelectorAll(selector)] as HTMLElement[]).find((e) => e.textContent?.trim() === text) ?? null;
}
