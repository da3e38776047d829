import type { Config, Snapshot, UpdateStatus } from './types'

export const CONSOLE_URL = 'https://console.lunvar.example/'
export const DOCS_URL = 'https://docs.lunvar.example/'

export const PREVIEW_MESSAGE = '浏览器仅用于界面预览，请运行Lunvar桌面客户端使用此功能'
export const PREVIEW_NOTE = '界面预览模式 · 运行Lunvar桌面客户端后可使用连接及本地配置功能'
export const PREVIEW_CONFIG_PATH = '请在桌面客户端中查看'

/** The built-in configuration; the core's defaults name the same four servers. */
export function defaultConfig(): Config {
  return {
    token: '',
    clientId: '',
    autoReconnect: true,
    autoConnect: [],
    theme: 'blue',
    accent: 'blue',
    logLevel: 'info',
    autostart: false,
    servers: [
      { id: 'novip', name: '注册版', address: 'novip.lunvar.example:5432' },
      { id: 'vip1', name: 'VIP 1', address: 'vip1.lunvar.example:5432' },
      { id: 'vip2', name: 'VIP 2', address: 'vip2.lunvar.example:5432' },
      { id: 'vip3', name: 'VIP 3', address: 'vip3.lunvar.example:5432' },
    ],
    blacklist: [],
    notifications: true,
  }
}

export function emptySnapshot(): Snapshot {
  return {
    groups: [],
    logs: [],
    visits: [],
    history: [],
    upload: 0,
    download: 0,
    uploadRate: 0,
    downloadRate: 0,
    visitCount: 0,
    uniqueIPs: 0,
  }
}

/** The snapshot shown in preview mode: the default servers, all offline. */
export function previewSnapshot(): Snapshot {
  const snap = emptySnapshot()
  snap.groups = defaultConfig().servers.map((s) => ({
    ...s,
    status: 'offline',
    error: '',
    since: 0,
    tunnels: [],
    active: 0,
  }))
  return snap
}

export function initialUpdateStatus(): UpdateStatus {
  return {
    version: '',
    supported: false,
    phase: '',
    newVersion: '',
    mode: '',
    progress: -1,
    message: '',
    dialog: false,
  }
}

/** Deep copy of a JSON value. */
export function cloneJson<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}
