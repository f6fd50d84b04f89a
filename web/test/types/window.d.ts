// What the native window shell adds to a page's window.
interface Window {
  webkit?: {
    messageHandlers: Record<string, { postMessage(text: string): void } | undefined>;
  };
  readonly __velmora: { deliver(message: unknown): void };
}
