import type { Group } from './types'

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

/** 1023 → "1023 B", 1536 → "1.5 KB", 1048576 → "1.0 MB"; beyond terabytes stays in TB. */
export function formatBytes(bytes: number | null | undefined): string {
  if (!bytes) return '0 B'
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < 4) {
    value /= 1024
    unit++
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`
}

const clockFormat = new Intl.DateTimeFormat('zh-CN', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
})

/** Time of day of an RFC 3339 timestamp, in local time on a 24-hour clock. */
export function formatClock(timestamp: string): string {
  const t = new Date(timestamp)
  if (!timestamp || Number.isNaN(t.getTime())) return timestamp
  return clockFormat.format(t)
}

const pad2 = (n: number) => String(n).padStart(2, '0')

/** How long the earliest online group has been online, as hh:mm:ss (hours may exceed 99). */
export function onlineDuration(groups: readonly Group[], nowMs: number): string {
  const since = groups.filter((g) => g.status === 'online' && g.since).map((g) => g.since)
  if (since.length === 0) return '00:00:00'
  const seconds = Math.max(0, Math.floor((nowMs - Math.min(...since)) / 1000))
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  const s = seconds % 60
  return `${pad2(h)}:${pad2(m)}:${pad2(s)}`
}

/** "Error: text" → "text" (what the core sometimes prefixes). */
export function stripErrorPrefix(text: string): string {
  return text.replace(/^Error:\s*/, '')
}

/** A latency in milliseconds with one decimal: 12.34 → "12.3 ms". */
export function formatMs(ms: number): string {
  return `${(Number.isFinite(ms) ? ms : 0).toFixed(1)} ms`
}
