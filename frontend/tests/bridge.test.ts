import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import {
  CALL_TIMEOUT_MS,
  DISCONNECTED_MESSAGE,
  TIMEOUT_MESSAGE,
  callApp,
  createPreviewTransport,
  detectTransport,
  installTransport,
  socketTransport,
  socketUrl,
  type SocketLike,
} from '../src/bridge'
import { PREVIEW_MESSAGE } from '../src/defaults'

class FakeSocket implements SocketLike {
  static all: FakeSocket[] = []
  readyState = 0
  sent: string[] = []
  onopen: ((ev: unknown) => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onclose: ((ev: unknown) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  constructor(public url: string) {
    FakeSocket.all.push(this)
  }
  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open')
    this.sent.push(data)
  }
  close() {
    this.readyState = 3
  }
  // Driven by the test:
  open() {
    this.readyState = 1
    this.onopen?.({})
  }
  reply(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) })
  }
  drop() {
    this.readyState = 3
    this.onclose?.({})
  }
  messages() {
    return this.sent.map((s) => JSON.parse(s))
  }
}

const latest = () => FakeSocket.all[FakeSocket.all.length - 1]

describe('WebSocket bridge', () => {
  let bridge: ReturnType<typeof socketTransport>

  beforeEach(() => {
    vi.useFakeTimers()
    FakeSocket.all = []
    bridge = socketTransport('ws://127.0.0.1:8765/ws?key=k', (u) => new FakeSocket(u))
  })
  afterEach(() => {
    bridge.dispose()
    vi.useRealTimers()
  })

  test('calls made before the socket opens are queued and sent in order on open', async () => {
    const a = bridge.call('GetConfig', [])
    const b = bridge.call('Connect', ['novip'])
    expect(latest().sent).toEqual([])
    latest().open()
    expect(latest().messages()).toEqual([
      { id: 1, method: 'GetConfig', args: [] },
      { id: 2, method: 'Connect', args: ['novip'] },
    ])
    // Replies may come in any order; each settles its own call.
    latest().reply({ id: 2, result: null })
    latest().reply({ id: 1, result: { theme: 'green' } })
    await expect(a).resolves.toEqual({ theme: 'green' })
    await expect(b).resolves.toBeNull()
  })

  test('an error reply rejects with its text; unknown ids and junk are ignored', async () => {
    latest().open()
    const p = bridge.call('SaveConfig', [{}])
    latest().reply('not json')
    latest().reply({ id: 99, result: 1 })
    latest().reply({ id: 1, error: '至少配置一个服务器' })
    await expect(p).rejects.toThrow('至少配置一个服务器')
  })

  test('events reach their handlers until unsubscribed', () => {
    latest().open()
    const seen: unknown[] = []
    const off = bridge.on('snapshot', (p) => seen.push(p))
    bridge.on('update:toast', (p) => seen.push(['toast', p]))
    latest().reply({ event: 'snapshot', payload: { upload: 1 } })
    latest().reply({ event: 'update:toast', payload: ['正在下载更新 25%', false] })
    off()
    latest().reply({ event: 'snapshot', payload: { upload: 2 } })
    expect(seen).toEqual([{ upload: 1 }, ['toast', ['正在下载更新 25%', false]]])
  })

  test('a close rejects the calls in flight, reconnects after 2 s and keeps subscriptions', async () => {
    latest().open()
    const inFlight = bridge.call('Diagnose', ['novip'])
    const seen: unknown[] = []
    bridge.on('snapshot', (p) => seen.push(p))
    latest().drop()
    await expect(inFlight).rejects.toThrow(DISCONNECTED_MESSAGE)

    // Made while disconnected: waits for the next socket.
    const later = bridge.call('GetSnapshot', [])
    expect(FakeSocket.all).toHaveLength(1)
    vi.advanceTimersByTime(1999)
    expect(FakeSocket.all).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(FakeSocket.all).toHaveLength(2)

    // A failed attempt is retried again after 2 s.
    latest().drop()
    vi.advanceTimersByTime(2000)
    expect(FakeSocket.all).toHaveLength(3)
    latest().open()
    expect(latest().messages()).toEqual([{ id: 2, method: 'GetSnapshot', args: [] }])
    latest().reply({ id: 2, result: 'ok' })
    await expect(later).resolves.toBe('ok')
    latest().reply({ event: 'snapshot', payload: 3 })
    expect(seen).toEqual([3])
  })

  test('arguments and answers keep </script>, quotes, backslashes and non-ASCII intact', async () => {
    latest().open()
    const tricky = '</script><script>alert("x")</script> \'q\' \\ 中文 🚀 \u2028'
    const p = bridge.call('AddRule', [tricky, { nested: tricky }])
    const raw = latest().sent[0]
    expect(JSON.parse(raw)).toEqual({ id: 1, method: 'AddRule', args: [tricky, { nested: tricky }] })
    // The core may escape < and non-ASCII characters; the text must come back the same.
    latest().reply('{"id":1,"result":"\\u003c/script\\u003e \\"q\\" \\u4e2d\\u6587 \\ud83d\\ude80"}')
    await expect(p).resolves.toBe('</script> "q" 中文 🚀')
  })

  test('an unanswered call fails after its time limit and reports nothing more; diagnostics may take longer', async () => {
    const links: boolean[] = []
    bridge.onLink?.((up) => links.push(up))
    const quiet = bridge.call('GetSnapshot', [])
    const failed = expect(quiet).rejects.toThrow(TIMEOUT_MESSAGE)
    latest().open()
    const diagnose = bridge.call('Diagnose', ['novip'])
    await vi.advanceTimersByTimeAsync(CALL_TIMEOUT_MS)
    await failed
    // A late answer to the timed-out call is dropped; the long call still waits.
    latest().reply({ id: 1, result: 'late' })
    latest().reply({ id: 2, result: [] })
    await expect(diagnose).resolves.toEqual([])
    latest().drop()
    expect(links).toEqual([true, false])
  })

  test('links and copies stay in this browser: nothing goes to the core', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    latest().open()
    await bridge.call('Copy', ['127.0.0.1:31022'])
    await bridge.call('OpenDocs', [])
    expect(writeText).toHaveBeenCalledWith('127.0.0.1:31022')
    expect(open).toHaveBeenCalledWith(expect.stringMatching(/^https:/), '_blank', 'noopener,noreferrer')
    expect(latest().sent).toEqual([])
    open.mockRestore()
  })

  test('the socket address follows the page: same host, ws or wss, the key encoded', () => {
    expect(socketUrl({ protocol: 'http:', host: '127.0.0.1:8765' }, 'abc')).toBe('ws://127.0.0.1:8765/ws?key=abc')
    expect(socketUrl({ protocol: 'https:', host: 'h' }, 'a b&c')).toBe('wss://h/ws?key=a%20b%26c')
  })
})

describe('choosing the way to the core', () => {
  afterEach(() => installTransport(null))

  const fakeWindow = (search: string, bridge?: unknown) =>
    ({ lunvarBridge: bridge, location: { search, protocol: 'http:', host: '127.0.0.1:1' } }) as unknown as Window

  test('the desktop bridge wins; a key means web mode; otherwise preview', () => {
    const shell = { call: vi.fn(async () => 1), on: vi.fn(() => () => {}) }
    expect(detectTransport(fakeWindow('?key=abc', shell)).mode).toBe('shell')
    const web = detectTransport(fakeWindow('?key=abc'))
    expect(web.mode).toBe('web')
    ;(web as ReturnType<typeof socketTransport>).dispose()
    expect(detectTransport(fakeWindow('')).mode).toBe('preview')
  })

  test('the desktop bridge gets the arguments spread; its rejection text becomes an Error', async () => {
    const shell = {
      call: vi.fn(async (method: string, ...args: unknown[]) => {
        if (method === 'Connect') throw 'Error: 请先配置 Token'
        return args
      }),
      on: vi.fn(() => () => {}),
    }
    installTransport(detectTransport(fakeWindow('', shell)))
    await expect(callApp('SetBlacklist', ['a', 'b'])).resolves.toEqual([['a', 'b']])
    expect(shell.call).toHaveBeenCalledWith('SetBlacklist', ['a', 'b'])
    await expect(callApp('Connect', 'novip')).rejects.toThrow('Error: 请先配置 Token')
  })

  test('preview mode answers the four reads and refuses the rest', async () => {
    const preview = createPreviewTransport()
    const cfg = (await preview.call('GetConfig', [])) as { servers: { id: string }[]; token: string }
    expect(cfg.servers.map((s) => s.id)).toEqual(['novip', 'vip1', 'vip2', 'vip3'])
    expect(cfg.token).toBe('')
    // A deep copy each time.
    cfg.servers.pop()
    expect(((await preview.call('GetConfig', [])) as { servers: unknown[] }).servers).toHaveLength(4)
    const snap = (await preview.call('GetSnapshot', [])) as { groups: { status: string; tunnels: unknown[] }[]; logs: unknown[] }
    expect(snap.groups.map((g) => g.status)).toEqual(['offline', 'offline', 'offline', 'offline'])
    expect(snap.logs).toEqual([])
    expect(await preview.call('GetConfigPath', [])).toBe('请在桌面客户端中查看')
    expect(await preview.call('GetUpdateStatus', [])).toMatchObject({ version: '', supported: false, progress: -1 })
    for (const m of ['Connect', 'ConnectAll', 'SaveConfig', 'RefreshTunnels', 'Diagnose'])
      await expect(preview.call(m, [])).rejects.toThrow(PREVIEW_MESSAGE)
  })

  test('preview mode opens the docs in a new tab without access to this page', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    await createPreviewTransport().call('OpenDocs', [])
    expect(open).toHaveBeenCalledWith(expect.stringMatching(/^https:\/\//), '_blank', 'noopener,noreferrer')
    open.mockRestore()
  })
})
