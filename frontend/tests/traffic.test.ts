import { describe, expect, test } from 'vitest'
import { TUNNEL_HISTORY, recordTunnelRates, seriesMax, sparkPoints, topTunnels, withTraffic } from '../src/traffic'
import type { Tunnel } from '../src/types'

const tunnel = (id: string, over: Partial<Tunnel> = {}): Tunnel => ({
  id,
  group: 'novip',
  name: id,
  protocol: 'TCP',
  local: '127.0.0.1:1',
  public: 'p:1',
  online: true,
  upload: 0,
  download: 0,
  uploadRate: 0,
  downloadRate: 0,
  active: 0,
  visits: 0,
  ...over,
})

describe('per-tunnel rate history', () => {
  test('one sample per snapshot and tunnel, the newest last', () => {
    let h = recordTunnelRates({}, [tunnel('a', { uploadRate: 1, downloadRate: 10 }), tunnel('b')])
    h = recordTunnelRates(h, [tunnel('a', { uploadRate: 2, downloadRate: 20 }), tunnel('b', { downloadRate: 5 })])
    expect(h).toEqual({ a: { up: [1, 2], down: [10, 20] }, b: { up: [0, 0], down: [0, 5] } })
  })

  test('keeps two minutes: the 121st sample pushes out the first', () => {
    let h = {}
    for (let i = 1; i <= TUNNEL_HISTORY + 1; i++) h = recordTunnelRates(h, [tunnel('a', { uploadRate: i })])
    const a = (h as ReturnType<typeof recordTunnelRates>).a
    expect(a.up).toHaveLength(120)
    expect(a.up[0]).toBe(2)
    expect(a.up.at(-1)).toBe(121)
  })

  test('a tunnel that is gone is dropped; one that comes back starts afresh', () => {
    let h = recordTunnelRates({}, [tunnel('a', { uploadRate: 7 }), tunnel('b', { uploadRate: 3 })])
    h = recordTunnelRates(h, [tunnel('b', { uploadRate: 4 })])
    expect(Object.keys(h)).toEqual(['b'])
    h = recordTunnelRates(h, [tunnel('a'), tunnel('b')])
    expect(h.a).toEqual({ up: [0], down: [0] })
    expect(h.b.up).toEqual([3, 4, 0])
  })

  test('the history does not change the one it was made from', () => {
    const first = recordTunnelRates({}, [tunnel('a', { uploadRate: 1 })])
    recordTunnelRates(first, [tunnel('a', { uploadRate: 2 })])
    expect(first.a.up).toEqual([1])
  })

  test('a core without per-tunnel fields reads as zeros', () => {
    const bare = { id: 'a', group: 'g', name: '', protocol: 'TCP', local: 'l', public: 'p', online: true }
    expect(withTraffic(bare)).toMatchObject({ upload: 0, download: 0, uploadRate: 0, downloadRate: 0, active: 0, visits: 0 })
    expect(recordTunnelRates({}, [bare])).toEqual({ a: { up: [0], down: [0] } })
  })
})

describe('top tunnels', () => {
  test('up to five, busiest rate first, then bytes of this run; idle ones left out', () => {
    const list = [
      tunnel('idle'),
      tunnel('slow', { uploadRate: 10, upload: 10 }),
      tunnel('fast', { downloadRate: 900, download: 900 }),
      tunnel('mixed', { uploadRate: 300, downloadRate: 300 }),
      tunnel('quietBig', { download: 1e9 }),
      tunnel('quietSmall', { upload: 5 }),
      tunnel('mid', { uploadRate: 100 }),
    ]
    expect(topTunnels(list).map((t) => t.id)).toEqual(['fast', 'mixed', 'mid', 'slow', 'quietBig'])
    expect(topTunnels(list, 2).map((t) => t.id)).toEqual(['fast', 'mixed'])
    expect(topTunnels([tunnel('idle')])).toEqual([])
  })

  test('equal tunnels keep the list order', () => {
    const list = [tunnel('a', { uploadRate: 5 }), tunnel('b', { downloadRate: 5 }), tunnel('c', { uploadRate: 5 })]
    expect(topTunnels(list).map((t) => t.id)).toEqual(['a', 'b', 'c'])
  })
})

describe('sparkline', () => {
  test('the newest sample sits at the right edge, the maximum at the top', () => {
    expect(sparkPoints([0, 50, 100], 100, 120, 28)).toBe(
      `${(120 - 2 * (120 / 119)).toFixed(1)},27.0 ${(120 - 120 / 119).toFixed(1)},14.0 120.0,1.0`,
    )
    expect(sparkPoints([], 0)).toBe('')
    expect(sparkPoints([5], 10)).toBe('120.0,14.0')
  })

  test('a full history spans the width; an idle one lies flat at the bottom', () => {
    const points = sparkPoints(new Array(120).fill(0), 0).split(' ')
    expect(points[0]).toBe('0.0,27.0')
    expect(points.at(-1)).toBe('120.0,27.0')
    expect(seriesMax({ up: [1, 9], down: [4] })).toBe(9)
    expect(seriesMax(undefined)).toBe(0)
  })
})
