// The one road from the interface to the core.
//
// Three ways to reach it, chosen once when the page loads:
//  - shell:   the desktop window installs `window.lunvarBridge` before our scripts run;
//  - web:     headless mode serves the page with `?key=<access key>`; we speak JSON over
//             a WebSocket at `/ws?key=<key>` on the same host;
//  - preview: neither is present (the page opened in a plain browser); a few calls are
//             answered locally, every other call fails with the preview message.

import {
  CONSOLE_URL,
  DOCS_URL,
  PREVIEW_CONFIG_PATH,
  PREVIEW_MESSAGE,
  cloneJson,
  defaultConfig,
  initialUpdateStatus,
  previewSnapshot,
} from './defaults'

export type WindowOp = 'minimise' | 'toggleMaximise' | 'close' | 'startDrag'

/** The object the desktop window installs for the page. */
export interface LunvarBridge {
  call(method: string, ...args: unknown[]): Promise<unknown>
  on(event: string, handler: (payload: unknown) => void): () => void
  window?: (op: WindowOp) => void
}

declare global {
  interface Window {
    lunvarBridge?: LunvarBridge
  }
}

export type BridgeMode = 'shell' | 'web' | 'preview'

export interface Transport {
  readonly mode: BridgeMode
  call(method: string, args: unknown[]): Promise<unknown>
  on(event: string, handler: (payload: unknown) => void): () => void
  window(op: WindowOp): void
  /** Reports whether the core can be reached now (web mode only; the others always can). */
  onLink?(handler: (up: boolean) => void): () => void
}

export const DISCONNECTED_MESSAGE = '与客户端核心的连接已断开，正在重新连接…'
export const RECONNECT_DELAY_MS = 2000
export const TIMEOUT_MESSAGE = '客户端核心没有响应，请确认客户端仍在运行'
/** How long a call over the socket may wait for its answer. */
export const CALL_TIMEOUT_MS = 6000
/** Calls that take longer by nature: diagnostics probes each step with its own limits. */
export const LONG_CALL_TIMEOUT_MS: Record<string, number> = { Diagnose: 90_000, MeasureServers: 60_000 }

export function callTimeout(method: string, base = CALL_TIMEOUT_MS): number {
  return LONG_CALL_TIMEOUT_MS[method] ?? base
}

/** The text of anything a call may fail with. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  if (err && typeof err === 'object') {
    const o = err as Record<string, unknown>
    if (typeof o.message === 'string') return o.message
    if (typeof o.error === 'string') return o.error
  }
  return String(err)
}

function shellTransport(bridge: LunvarBridge): Transport {
  return {
    mode: 'shell',
    call: (method, args) => bridge.call(method, ...args),
    on: (event, handler) => bridge.on(event, handler),
    window: (op) => {
      // Read the global at the time of the call: the window may offer it late or not at all.
      const win = window.lunvarBridge ?? bridge
      win.window?.(op)
    },
  }
}

const openTab = (url: string) => {
  window.open(url, '_blank', 'noopener,noreferrer')
  return null
}

async function writeClipboard(text: string) {
  if (!navigator.clipboard) throw new Error('浏览器不允许写入剪贴板')
  try {
    await navigator.clipboard.writeText(text)
  } catch {
    throw new Error('浏览器拒绝写入剪贴板，请手动选中复制')
  }
  return null
}

const BROWSER_CALLS = new Set(['OpenDocs', 'OpenConsole', 'Copy'])

/**
 * What a browser page does itself instead of asking the core: links open in a new tab of this
 * browser and copies go to this browser's clipboard (the core's machine may have neither).
 */
export async function browserCall(method: string, args: unknown[]): Promise<{ handled: boolean; result?: unknown }> {
  switch (method) {
    case 'OpenDocs':
      return { handled: true, result: openTab(DOCS_URL) }
    case 'OpenConsole':
      return { handled: true, result: openTab(CONSOLE_URL) }
    case 'Copy':
      return { handled: true, result: await writeClipboard(String(args[0] ?? '')) }
    default:
      return { handled: false }
  }
}

function previewTransport(): Transport {
  return {
    mode: 'preview',
    async call(method, args) {
      const local = await browserCall(method, args)
      if (local.handled) return local.result
      switch (method) {
        case 'GetConfig':
          return cloneJson(defaultConfig())
        case 'GetSnapshot':
          return previewSnapshot()
        case 'GetConfigPath':
          return PREVIEW_CONFIG_PATH
        case 'GetUpdateStatus':
          return initialUpdateStatus()
        default:
          throw new Error(PREVIEW_MESSAGE)
      }
    },
    on: () => () => {},
    window: () => {},
  }
}

/** The subset of the browser's WebSocket that the bridge uses (a fake one in tests). */
export interface SocketLike {
  readonly readyState: number
  onopen: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
  onclose: ((ev: unknown) => void) | null
  onerror: ((ev: unknown) => void) | null
  send(data: string): void
  close(): void
}
export type SocketFactory = (url: string) => SocketLike

interface PendingCall {
  message: string
  sent: boolean
  timer: ReturnType<typeof setTimeout> | null
  resolve: (value: unknown) => void
  reject: (reason: unknown) => void
}

export interface SocketTransport extends Transport {
  /** Stops for good: closes the socket and ends reconnecting. */
  dispose(): void
}

/**
 * JSON over a WebSocket.
 *   client → core  {"id": n, "method": "Name", "args": [...]}
 *   core → client  {"id": n, "result": any} | {"id": n, "error": "text"} | {"event": "name", "payload": any}
 * Calls made before the socket is open wait in order and go out when it opens. When the
 * socket closes, every call already sent fails with DISCONNECTED_MESSAGE (its answer is
 * lost), and a new connection is tried every RECONNECT_DELAY_MS.
 */
export function socketTransport(
  url: string,
  factory: SocketFactory = (u) => new WebSocket(u) as unknown as SocketLike,
  retryMs = RECONNECT_DELAY_MS,
  timeoutMs = CALL_TIMEOUT_MS,
): SocketTransport {
  let socket: SocketLike | null = null
  let open = false
  let disposed = false
  let nextId = 1
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  const pending = new Map<number, PendingCall>()
  const handlers = new Map<string, Set<(payload: unknown) => void>>()
  const linkHandlers = new Set<(up: boolean) => void>()
  const reportLink = (up: boolean) => linkHandlers.forEach((h) => h(up))
  const settle = (id: number) => {
    const call = pending.get(id)
    if (!call) return null
    pending.delete(id)
    if (call.timer) clearTimeout(call.timer)
    return call
  }

  const flush = () => {
    for (const call of pending.values()) {
      if (call.sent || !socket || !open) continue
      call.sent = true
      socket.send(call.message)
    }
  }

  const dispatch = (event: string, payload: unknown) => {
    for (const h of [...(handlers.get(event) ?? [])]) {
      try {
        h(payload)
      } catch (err) {
        console.error(`handler of "${event}" failed`, err)
      }
    }
  }

  const receive = (data: unknown) => {
    let msg: unknown
    try {
      msg = JSON.parse(typeof data === 'string' ? data : String(data))
    } catch {
      return
    }
    if (!msg || typeof msg !== 'object') return
    const m = msg as Record<string, unknown>
    if (typeof m.event === 'string') {
      dispatch(m.event, m.payload)
      return
    }
    if (typeof m.id !== 'number') return
    const call = settle(m.id)
    if (!call) return
    const failed = m.error !== undefined && m.error !== null && m.error !== ''
    if (failed) call.reject(new Error(errorText(m.error)))
    else call.resolve(m.result ?? null)
  }

  const connect = () => {
    retryTimer = null
    if (disposed) return
    let s: SocketLike
    try {
      s = factory(url)
    } catch {
      scheduleRetry()
      return
    }
    socket = s
    s.onopen = () => {
      if (socket !== s) return
      open = true
      reportLink(true)
      flush()
    }
    s.onmessage = (ev) => {
      if (socket === s) receive(ev.data)
    }
    s.onerror = () => {
      // A close event follows; it does the work.
    }
    s.onclose = () => {
      if (socket !== s) return
      socket = null
      open = false
      for (const [id, call] of pending) {
        if (call.sent) settle(id)?.reject(new Error(DISCONNECTED_MESSAGE))
      }
      reportLink(false)
      scheduleRetry()
    }
  }

  const scheduleRetry = () => {
    if (disposed || retryTimer) return
    retryTimer = setTimeout(connect, retryMs)
  }

  connect()

  return {
    mode: 'web',
    call(method, args) {
      if (BROWSER_CALLS.has(method)) return browserCall(method, args).then((r) => r.result)
      const id = nextId++
      const message = JSON.stringify({ id, method, args })
      return new Promise((resolve, reject) => {
        if (disposed) {
          reject(new Error(DISCONNECTED_MESSAGE))
          return
        }
        // An answer that does not come in time fails the call: the page must not wait forever.
        const timer = setTimeout(() => settle(id)?.reject(new Error(TIMEOUT_MESSAGE)), callTimeout(method, timeoutMs))
        pending.set(id, { message, sent: false, timer, resolve, reject })
        flush()
      })
    },
    onLink(handler) {
      linkHandlers.add(handler)
      return () => {
        linkHandlers.delete(handler)
      }
    },
    on(event, handler) {
      let set = handlers.get(event)
      if (!set) handlers.set(event, (set = new Set()))
      set.add(handler)
      return () => {
        set.delete(handler)
      }
    },
    window: () => {},
    dispose() {
      disposed = true
      if (retryTimer) clearTimeout(retryTimer)
      retryTimer = null
      const s = socket
      socket = null
      open = false
      for (const id of [...pending.keys()]) settle(id)?.reject(new Error(DISCONNECTED_MESSAGE))
      s?.close()
    },
  }
}

/** ws(s)://<same host>/ws?key=<key> */
export function socketUrl(loc: Pick<Location, 'protocol' | 'host'>, key: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${loc.host}/ws?key=${encodeURIComponent(key)}`
}

export function detectTransport(win: Window = window): Transport {
  if (win.lunvarBridge) return shellTransport(win.lunvarBridge)
  const key = new URLSearchParams(win.location.search).get('key')
  if (key) return socketTransport(socketUrl(win.location, key))
  return previewTransport()
}

let current: Transport | null = null

function transport(): Transport {
  if (!current) current = detectTransport()
  return current
}

/** Chooses the way to the core now (called first thing when the page starts). */
export function initBridge(): BridgeMode {
  return transport().mode
}

/** Replaces the transport; `null` makes the next use detect it again. For tests. */
export function installTransport(t: Transport | null): void {
  current = t
}

export function bridgeMode(): BridgeMode {
  return transport().mode
}

export function isPreview(): boolean {
  return transport().mode === 'preview'
}

/** Calls a bound method of the core; fails with an Error carrying the core's text. */
export async function callApp<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  try {
    return (await transport().call(method, args)) as T
  } catch (err) {
    throw err instanceof Error ? err : new Error(errorText(err))
  }
}

/** Subscribes to an event of the core; returns the way to cancel it. */
export function onEvent(event: string, handler: (payload: unknown) => void): () => void {
  return transport().on(event, handler)
}

/** Follows whether the core can be reached; never called outside web mode. */
export function onLink(handler: (up: boolean) => void): () => void {
  return transport().onLink?.(handler) ?? (() => {})
}

/** The access key of web mode, from the page address; "" elsewhere. */
export function accessKey(win: Window = window): string {
  return new URLSearchParams(win.location.search).get('key') ?? ''
}

/** Whether window buttons can work: only inside the desktop window. */
export function hasWindowControls(): boolean {
  return transport().mode === 'shell'
}

/** A window operation of the desktop shell; nothing happens where there is none. */
export function windowOp(op: WindowOp): void {
  transport().window(op)
}

// Exposed for tests of the local answers.
export { previewTransport as createPreviewTransport }
