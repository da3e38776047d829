// Per-tunnel traffic: the short rate history kept from successive snapshots,
// the busiest tunnels, and the sparkline drawing.

import type { Tunnel } from './types'

/** Samples kept per tunnel: one per pushed snapshot, so two minutes. */
export const TUNNEL_HISTORY = 120

export interface RateSeries {
  up: number[]
  down: number[]
}

/** Rate history by tunnel id. */
export type TunnelHistory = Record<string, RateSeries>

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

/** A tunnel with its traffic figures present (0 when the core does not send them). */
export function withTraffic(t: Tunnel): Tunnel {
  return {
    ...t,
    upload: num(t.upload),
    download: num(t.download),
    uploadRate: num(t.uploadRate),
    downloadRate: num(t.downloadRate),
    active: num(t.active),
    visits: num(t.visits),
  }
}

/**
 * The history after one more snapshot: each current tunnel's rates appended,
 * at most TUNNEL_HISTORY samples kept; tunnels that are gone are dropped.
 */
export function recordTunnelRates(history: TunnelHistory, tunnels: readonly Tunnel[]): TunnelHistory {
  const next: TunnelHistory = {}
  for (const t of tunnels) {
    const old = history[t.id] ?? { up: [], down: [] }
    next[t.id] = {
      up: [...old.up, num(t.uploadRate)].slice(-TUNNEL_HISTORY),
      down: [...old.down, num(t.downloadRate)].slice(-TUNNEL_HISTORY),
    }
  }
  return next
}

export const rateOf = (t: Tunnel) => num(t.uploadRate) + num(t.downloadRate)
const bytesOf = (t: Tunnel) => num(t.upload) + num(t.download)

/**
 * Up to `n` tunnels that carry traffic, busiest first: by the rate of the last
 * second, then by the bytes of this run; a tunnel that carried nothing is left out.
 * The sort is stable, so equal tunnels keep the list's order.
 */
export function topTunnels(tunnels: readonly Tunnel[], n = 5): Tunnel[] {
  return tunnels
    .filter((t) => rateOf(t) > 0 || bytesOf(t) > 0)
    .sort((a, b) => rateOf(b) - rateOf(a) || bytesOf(b) - bytesOf(a))
    .slice(0, n)
}

/**
 * The polyline points of a series drawn on a `width` × `height` grid: the
 * newest sample at the right edge, TUNNEL_HISTORY samples across the width,
 * `max` at the top (at least 1, so an idle tunnel is a flat line at the bottom).
 */
export function sparkPoints(values: readonly number[], max: number, width = 120, height = 28): string {
  const top = Math.max(1, max)
  const step = width / (TUNNEL_HISTORY - 1)
  const start = width - (values.length - 1) * step
  return values
    .map((v, i) => {
      const x = values.length === 1 ? width : start + i * step
      const y = height - 1 - (Math.min(v, top) / top) * (height - 2)
      return `${x.toFixed(1)},${y.toFixed(1)}`
    })
    .join(' ')
}

/** The largest sample of both series (the sparkline's scale). */
export function seriesMax(series: RateSeries | undefined): number {
  if (!series) return 0
  return Math.max(0, ...series.up, ...series.down)
}
