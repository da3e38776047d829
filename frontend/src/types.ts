// Records exchanged with the core, in their JSON form.

export interface Server {
  id: string
  name: string
  address: string
}

export interface Config {
  token: string
  clientId: string
  autoReconnect: boolean
  autoConnect: string[]
  theme: string
  accent: string
  logLevel: string
  autostart: boolean
  servers: Server[]
  blacklist: string[]
  notifications: boolean
  /** "" (none) or scheme://[user:password@]host:port; GetConfig masks the password. */
  proxy: string
}

export type GroupStatus = 'offline' | 'connecting' | 'online' | 'reconnecting' | 'error'

export interface Tunnel {
  id: string
  group: string
  name: string
  protocol: string
  local: string
  public: string
  online: boolean
  /** The last local-service dial failure while the tunnel's recent dials fail, else "". */
  localError?: string
  /**
   * Bytes this run, bytes in the last second, open connections, accepted
   * visitors. A core without per-tunnel counting leaves them out; the store
   * fills in 0 (withTraffic).
   */
  upload?: number
  download?: number
  uploadRate?: number
  downloadRate?: number
  active?: number
  visits?: number
}

export interface Group extends Server {
  status: GroupStatus | string
  error: string
  since: number
  tunnels: Tunnel[]
  active: number
}

export type LogLevel = 'info' | 'warn' | 'error'

export interface LogEntry {
  id: number
  time: string
  level: LogLevel | string
  group: string
  message: string
}

export interface Visit {
  time: string
  ip: string
  target: string
  group: string
  blocked: boolean
  result?: VisitResult | string
}

export type VisitResult = 'accepted' | 'blocked' | 'unreachable'

export interface Point {
  time: string
  upload: number
  download: number
}

export interface Snapshot {
  groups: Group[]
  logs: LogEntry[]
  visits: Visit[]
  history: Point[]
  upload: number
  download: number
  uploadRate: number
  downloadRate: number
  visitCount: number
  uniqueIPs: number
  /** The proxy tunnel connections use, scheme://host:port without credentials, or "". */
  proxy: string
}

export interface Check {
  name: string
  status: 'pass' | 'fail' | 'skip' | string
  detail: string
  duration: number
}

export type UpdatePhase = '' | 'checking' | 'confirm' | 'downloading' | 'installing' | 'failed'

export interface UpdateStatus {
  version: string
  supported: boolean
  phase: UpdatePhase | string
  newVersion: string
  mode: string
  progress: number
  message: string
  dialog: boolean
  /** The platform of this build and how it installs updates. */
  platform?: 'linux' | 'windows' | string
  installKind?: 'deb' | 'user' | 'unsupported' | 'inno' | 'portable' | string
}

/** One server's latency: medians in milliseconds, `error` a sentence when not ok. */
export interface ServerLatency {
  id: string
  name: string
  address: string
  ok: boolean
  connectMs: number
  handshakeMs: number
  error: string
  fastest: boolean
}
