import { describe, expect, test } from 'vitest'
import { formatBytes, formatClock, onlineDuration, stripErrorPrefix } from '../src/format'
import { group } from './helpers'

describe('formatBytes', () => {
  test.each([
    [undefined, '0 B'],
    [null, '0 B'],
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1073741824 * 1.25, '1.3 GB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [2048 * 1024 ** 4, '2048.0 TB'],
  ])('%s → %s', (bytes, text) => {
    expect(formatBytes(bytes as number | null | undefined)).toBe(text)
  })
})

describe('formatClock', () => {
  test('shows the local time of day on a 24-hour clock', () => {
    const t = new Date(2025, 2, 1, 14, 5, 9)
    expect(formatClock(t.toISOString())).toBe('14:05:09')
    const midnight = new Date(2025, 2, 1, 0, 0, 7)
    expect(formatClock(midnight.toISOString())).toBe('00:00:07')
  })

  test('reads an offset other than the local one', () => {
    const text = '2025-03-01T14:05:09+08:00'
    const d = new Date(text)
    const pad = (n: number) => String(n).padStart(2, '0')
    expect(formatClock(text)).toBe(`${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`)
  })

  test('leaves a text that is no timestamp as it is', () => {
    expect(formatClock('bogus')).toBe('bogus')
  })
})

describe('online duration', () => {
  const now = 10_000_000_000
  test.each([
    ['no groups', [], '00:00:00'],
    ['online with since 0 is ignored', [group({ status: 'online', since: 0 })], '00:00:00'],
    ['offline groups do not count', [group({ status: 'offline', since: now - 5000 })], '00:00:00'],
    ['whole seconds', [group({ status: 'online', since: now - 61_999 })], '00:01:01'],
    [
      'the earliest of two online groups',
      [group({ id: 'a', status: 'online', since: now - 3_723_000 }), group({ id: 'b', status: 'online', since: now - 10_000 })],
      '01:02:03',
    ],
    ['hours beyond 99', [group({ status: 'online', since: now - 360_000_000 })], '100:00:00'],
    ['a clock behind the core gives zero', [group({ status: 'online', since: now + 5000 })], '00:00:00'],
  ])('%s', (_name, groups, text) => {
    expect(onlineDuration(groups, now)).toBe(text)
  })
})

test('stripErrorPrefix drops a leading "Error:" and the blanks after it only', () => {
  expect(stripErrorPrefix('Error:   未知主题')).toBe('未知主题')
  expect(stripErrorPrefix('未知主题 Error: x')).toBe('未知主题 Error: x')
})
