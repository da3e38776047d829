// A stand-in for the desktop window's bridge, installed in the page before its scripts run:
// populated servers (online, reconnecting, failed, offline), tunnels with a dead local service,
// logs, grouped visits, and a small in-page state that answers the calls.

export interface FakeWindow {
  fake: { calls: [string, unknown[]][]; ops: string[]; emit(event: string, payload: unknown): void }
}

// Runs in the page before its scripts: a bridge that answers from a small in-page state.
export function installFakeBridge(look: string | { theme: string; accent: string }) {
  const theme = typeof look === 'string' ? look : look.theme
  const accent = typeof look === 'string' ? 'blue' : look.accent
  const now = Date.now()
  const clock = (offset: number) => {
    const d = new Date(now - offset * 1000)
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':')
  }
  const iso = (offset: number) => new Date(now - offset * 1000).toISOString()
  const tunnel = (group: string, i: number, name: string, protocol: string, local: string, pub: string, online: boolean) => ({
    id: `${group}-${i}`,
    group,
    name,
    protocol,
    local,
    public: pub,
    online,
  })
  const snapshot = {
    groups: [
      {
        id: 'novip',
        name: '注册版',
        address: 'novip.lunvar.example:5432',
        status: 'online',
        error: '',
        since: now - 3723_000,
        tunnels: [
          tunnel('novip', 0, '家里 NAS', 'TCP', '127.0.0.1:5000', 'novip.lunvar.example:31022', true),
          tunnel('novip', 1, '', 'UDP', '127.0.0.1:27015', 'novip.lunvar.example:31023', true),
          tunnel('novip', 2, '博客', 'HTTPS', '127.0.0.1:8443', 'https://blog-7f3a.lunvar.example/', true),
          {
            ...tunnel('novip', 3, '数据库', 'TCP', '127.0.0.1:5432', 'novip.lunvar.example:31024', true),
            localError: 'dial tcp 127.0.0.1:5432: connect: connection refused',
          },
        ],
        active: 3,
      },
      { id: 'vip1', name: 'VIP 1', address: 'vip1.lunvar.example:5432', status: 'reconnecting', error: '', since: 0, tunnels: [], active: 0 },
      {
        id: 'vip2',
        name: 'VIP 2',
        address: 'vip2.lunvar.example:5432',
        status: 'error',
        error: '认证失败：Token 无效或已过期',
        since: 0,
        tunnels: [],
        active: 0,
      },
      {
        id: 'vip3',
        name: 'VIP 3',
        address: 'vip3.lunvar.example:5432',
        status: 'offline',
        error: '',
        since: 0,
        tunnels: [tunnel('vip3', 0, '远程桌面', 'TCP', '192.168.1.20:3389', 'vip3.lunvar.example:40001', false)],
        active: 0,
      },
    ],
    logs: [
      { id: 1, time: iso(60), level: 'info', group: 'system', message: '客户端启动 1.0.0' },
      { id: 2, time: iso(50), level: 'info', group: 'novip', message: '登录成功，收到 3 条隧道' },
      { id: 3, time: iso(40), level: 'warn', group: 'vip1', message: '连接中断，4 秒后重试' },
      { id: 4, time: iso(30), level: 'error', group: 'vip2', message: '认证失败：Token 无效或已过期' },
    ],
    visits: [
      { time: iso(20), ip: '203.0.113.9', target: '127.0.0.1:5000', group: 'novip', blocked: false },
      { time: iso(10), ip: '198.51.100.7', target: '127.0.0.1:8443', group: 'novip', blocked: true },
      { time: iso(5), ip: '', target: '127.0.0.1:27015', group: 'novip', blocked: false },
      { time: iso(4), ip: '203.0.113.40', target: '127.0.0.1:5432', group: 'novip', blocked: false, result: 'unreachable' },
      { time: iso(3), ip: '203.0.113.40', target: '127.0.0.1:5432', group: 'novip', blocked: false, result: 'unreachable' },
      { time: iso(2), ip: '198.51.100.99', target: '127.0.0.1:5000', group: 'novip', blocked: true, result: 'blocked' },
    ],
    history: Array.from({ length: 120 }, (_, i) => ({
      time: clock(119 - i),
      upload: Math.round(40_000 + 30_000 * Math.sin(i / 9)),
      download: Math.round(120_000 + 90_000 * Math.sin(i / 13 + 1)),
    })),
    upload: 734_003_200,
    download: 2_147_483_648,
    uploadRate: 52_000,
    downloadRate: 180_000,
    visitCount: 3,
    uniqueIPs: 2,
  }
  const config = {
    token: 'tok-123',
    clientId: '0123456789abcdef0123456789abcdef',
    autoReconnect: true,
    autoConnect: ['novip'],
    theme,
    accent,
    logLevel: 'info',
    autostart: false,
    servers: snapshot.groups.map((g) => ({ id: g.id, name: g.name, address: g.address })),
    blacklist: ['198.51.100.0/24'],
  }
  const update = { version: '1.0.0', supported: true, phase: '', newVersion: '', mode: '', progress: 0, message: '', dialog: false }
  const handlers: Record<string, ((p: unknown) => void)[]> = {}
  const fake = {
    calls: [] as [string, unknown[]][],
    ops: [] as string[],
    emit(event: string, payload: unknown) {
      for (const h of handlers[event] ?? []) h(payload)
    },
  }
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    GetConfig: () => JSON.parse(JSON.stringify(config)),
    GetSnapshot: () => JSON.parse(JSON.stringify(snapshot)),
    GetConfigPath: () => '/home/user/.config/LunvarDesk/config.json',
    GetUpdateStatus: () => update,
    Diagnose: () => [
      { name: '客户端配置', status: 'pass', detail: 'Token 已填写；目标 novip.lunvar.example:5432', duration: 0 },
      { name: 'DNS 解析', status: 'pass', detail: '192.0.2.10', duration: 12 },
      { name: '服务器 TCP', status: 'pass', detail: '连接成功：192.0.2.10:5432', duration: 31 },
      { name: 'TLS 与证书公钥', status: 'fail', detail: 'tls: server public key mismatch', duration: 45 },
      { name: '当前登录会话', status: 'skip', detail: '尚未登录；诊断不会额外发起认证', duration: 0 },
    ],
    Disconnect: (id) => {
      const g = snapshot.groups.find((x) => x.id === id)
      if (g) {
        g.status = 'offline'
        g.since = 0
      }
      return null
    },
  }
  ;(window as unknown as FakeWindow).fake = fake
  window.lunvarBridge = {
    async call(method: string, ...args: unknown[]) {
      fake.calls.push([method, args])
      const answer = answers[method]
      return answer ? answer(...args) : null
    },
    on(event: string, handler: (p: unknown) => void) {
      ;(handlers[event] ??= []).push(handler)
      return () => {
        handlers[event] = handlers[event].filter((h) => h !== handler)
      }
    },
    window(op: string) {
      fake.ops.push(op)
    },
  }
}

