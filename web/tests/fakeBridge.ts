// A stand-in for the shell's page interface: records every call, answers each with a promise
// the test settles when it likes, and fires events at the page's listeners.

import type { ShellBridge } from "../src/ipc";

export interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: string): void;
  settled: boolean;
}

type Answer = { value: unknown } | { error: string };
type Responder = (args: Record<string, unknown>) => Answer | undefined;

export class FakeBridge {
  readonly calls: Call[] = [];
  readonly windowCalls: string[] = [];
  // The events subscribed to, in the order the page asked for them.
  readonly listens: string[] = [];
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly responders = new Map<string, Responder>();
  private readonly failingWindow = new Set<string>();
  private readonly failingListen = new Map<string, string>();
  unlistened = 0;

  // Answers every later call of `command` at once (a responder returning undefined leaves the
  // call pending).
  respond(command: string, answer: Answer | Responder): this {
    this.responders.set(command, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  failWindow(operation: string): this {
    this.failingWindow.add(operation);
    return this;
  }

  // Every later subscription to `event` is refused with `error`.
  failListen(event: string, error: string): this {
    this.failingListen.set(event, error);
    return this;
  }

  readonly bridge: ShellBridge = {
    invoke: (command, args) =>
      new Promise((resolve, reject) => {
        const call: Call = {
          command,
          args,
          settled: false,
          resolve: (value) => {
            call.settled = true;
            resolve(value);
          },
          reject: (error) => {
            call.settled = true;
            reject(error);
          },
        };
        this.calls.push(call);
        const answer = this.responders.get(command)?.(args);
        if (answer && "value" in answer) call.resolve(answer.value);
        else if (answer) call.reject(answer.error);
      }),
    listen: (event, handler) => {
      this.listens.push(event);
      const refusal = this.failingListen.get(event);
      if (refusal !== undefined) return Promise.reject(refusal);
      if (!this.listeners.has(event)) this.listeners.set(event, new Set());
      const wrapped = (payload: unknown) => handler(payload);
      this.listeners.get(event)!.add(wrapped);
      return Promise.resolve(() => {
        this.unlistened += 1;
        this.listeners.get(event)?.delete(wrapped);
      });
    },
    window: {
      show: () => this.windowCall("show"),
      setFocus: () => this.windowCall("setFocus"),
      minimize: () => this.windowCall("minimize"),
      close: () => this.windowCall("close"),
      startDragging: () => this.windowCall("startDragging"),
      toggleMaximize: () => this.windowCall("toggleMaximize"),
    },
  };

  private windowCall(operation: string): Promise<void> {
    this.windowCalls.push(operation);
    return this.failingWindow.has(operation)
      ? Promise.reject(`window.${operation} failed`)
      : Promise.resolve();
  }

  install(): this {
    Object.defineProperty(window, "__LIRRA__", {
      value: this.bridge,
      configurable: true,
      writable: true,
    });
    return this;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  // Calls of `command`, oldest first.
  of(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }

  // The commands in the order they were called.
  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  pending(command: string): Call {
    const call = this.of(command).find((c) => !c.settled);
    if (!call) throw new Error(`no pending ${command} call (calls: ${this.commands().join(", ")})`);
    return call;
  }
}

export function installFakeBridge(): FakeBridge {
  return new FakeBridge().install();
}
