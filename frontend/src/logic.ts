import type { Check, Group, LogEntry, Point, Tunnel } from './types'
import { formatBytes } from './format'

export type PageId = 'dashboard' | 'tunnels' | 'logs' | 'stats' | 'blacklist' | 'settings' | 'diagnostics'

export interface PageInfo {
  id: PageId
  title: string
  eyebrow: string
  description: string
}

export const PAGES: readonly PageInfo[] = [
  { id: 'dashboard', title: '仪表盘', eyebrow: 'OVERVIEW', description: '你的连接，一目了然。' },
  { id: 'tunnels', title: '隧道管理', eyebrow: 'TUNNELS', description: '让本地服务，连接更大的世界。' },
  { id: 'logs', title: '运行日志', eyebrow: 'LIVE LOGS', description: '每一次连接，都有迹可循。' },
  { id: 'stats', title: '流量统计', eyebrow: 'ANALYTICS', description: '了解数据流动，也了解每一次访问。' },
  { id: 'blacklist', title: '访问控制', eyebrow: 'ACCESS CONTROL', description: '为你的本地服务，多一层保护。' },
  { id: 'settings', title: '客户端设置', eyebrow: 'PREFERENCES', description: '按你的习惯，配置每一个细节。' },
  { id: 'diagnostics', title: '连接诊断', eyebrow: 'DIAGNOSTICS', description: '逐项检查，找到连接问题的线索。' },
]

export function pageInfo(id: string): PageInfo {
  return PAGES.find((p) => p.id === id) ?? PAGES[0]
}

const STATUS_LABELS: Record<string, string> = {
  online: '已连接',
  offline: '未连接',
  connecting: '连接中',
  reconnecting: '重连中',
  error: '连接异常',
}

export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status
}

/** A group counts as active while it is online or on its way there. */
export function isActive(status: string): boolean {
  return status === 'online' || status === 'connecting' || status === 'reconnecting'
}

export function allTunnels(groups: readonly Group[]): Tunnel[] {
  return groups.flatMap((g) => g.tunnels)
}

export interface TunnelFilter {
  server: string
  protocol: string
  search: string
}

export function filterTunnels(tunnels: readonly Tunnel[], f: TunnelFilter): Tunnel[] {
  const needle = f.search.toLowerCase()
  return tunnels.filter(
    (t) =>
      (f.server === 'all' || f.server === t.group) &&
      (f.protocol === 'all' || f.protocol === t.protocol) &&
      [t.name, t.local, t.public].join(' ').toLowerCase().includes(needle),
  )
}

export interface LogFilter {
  server: string
  level: string
  search: string
}

/** The entries to show, newest first. */
export function filterLogs(logs: readonly LogEntry[], f: LogFilter): LogEntry[] {
  const needle = f.search.toLowerCase()
  return logs
    .filter(
      (l) =>
        (f.server === 'all' || f.server === l.group) &&
        (f.level === 'all' || f.level === l.level) &&
        l.message.toLowerCase().includes(needle),
    )
    .reverse()
}

// Traffic chart: a 700 × 154 drawing; zero at y 142, the scale maximum at y 16.
export const CHART_WIDTH = 700
export const CHART_HEIGHT = 154
export const CHART_BASE = 142
export const CHART_SPAN = 126
export const CHART_GRID = [16, 79, 142] as const

export interface ChartGeometry {
  max: number
  scaleTop: string
  scaleMid: string
  upload: string
  download: string
  area: string
}

const fmt = (n: number) => n.toFixed(1)

function seriesPoints(values: readonly number[], max: number): [string, string][] {
  if (values.length === 0) return [
    [fmt(0), fmt(CHART_BASE)],
    [fmt(CHART_WIDTH), fmt(CHART_BASE)],
  ]
  const step = CHART_WIDTH / Math.max(1, values.length - 1)
  return values.map((v, i) => [fmt(i * step), fmt(CHART_BASE - (v / max) * CHART_SPAN)])
}

export function chartGeometry(points: readonly Point[]): ChartGeometry {
  const max = Math.max(1024, ...points.map((p) => p.upload), ...points.map((p) => p.download))
  const up = seriesPoints(points.map((p) => p.upload), max)
  const down = seriesPoints(points.map((p) => p.download), max)
  const line = (pts: [string, string][]) => pts.map(([x, y]) => `${x},${y}`).join(' ')
  const area =
    `M${down.map(([x, y]) => `${x},${y}`).join(' L')}` +
    ` L${fmt(CHART_WIDTH)},${fmt(CHART_HEIGHT)} L${fmt(0)},${fmt(CHART_HEIGHT)} Z`
  return {
    max,
    scaleTop: `${formatBytes(max)}/s`,
    scaleMid: `${formatBytes(max / 2)}/s`,
    upload: line(up),
    download: line(down),
    area,
  }
}

/** The text that "复制报告" puts on the clipboard. */
export function diagnosticsReport(results: readonly Check[]): string {
  return results.map((r) => `${r.name}: ${r.status}\n${r.detail} (${r.duration} ms)`).join('\n\n')
}

export const THEMES = [
  { id: 'blue', name: '深蓝', swatch: '#4f7cff', preview: '#141a24' },
  { id: 'purple', name: '暗紫', swatch: '#a07bff', preview: '#1a1625' },
  { id: 'green', name: '墨绿', swatch: '#45c4a0', preview: '#10201c' },
  { id: 'dark', name: '石墨', swatch: '#a4adba', preview: '#141a24' },
  { id: 'light', name: '浅白', swatch: '#ebedf3', preview: '#eff1f6' },
] as const

export const ACCENTS = [
  { id: 'blue', swatch: '#4f7cff' },
  { id: 'purple', swatch: '#a07bff' },
  { id: 'green', swatch: '#45c4a0' },
  { id: 'orange', swatch: '#f4ad60' },
  { id: 'rose', swatch: '#ee7da4' },
  { id: 'cyan', swatch: '#4ecde3' },
] as const
