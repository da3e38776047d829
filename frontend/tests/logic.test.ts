import { describe, expect, test } from 'vitest'
import { chartGeometry, diagnosticsReport, filterLogs, filterTunnels, isActive, statusLabel } from '../src/logic'
import type { LogEntry, Tunnel } from '../src/types'

const t = (id: string, group: string, protocol: string, name: string, local: string, pub: string): Tunnel => ({
  id,
  group,
  protocol,
  name,
  local,
  public: pub,
  online: false,
})

describe('tunnel filter', () => {
  const tunnels = [
    t('a-0', 'a', 'TCP', 'NAS', '127.0.0.1:5000', 'a.example:31022'),
    t('a-1', 'a', 'HTTPS', 'Blog', '127.0.0.1:8443', 'https://blog.example/'),
    t('b-0', 'b', 'UDP', 'Game', '127.0.0.1:27015', 'b.example:31023'),
    t('b-1', 'b', 'TCP', '', '10.0.0.2:22', 'b.example:40001'),
  ]
  const ids = (server: string, protocol: string, search: string) =>
    filterTunnels(tunnels, { server, protocol, search }).map((x) => x.id)

  test.each([
    ['everything', 'all', 'all', '', ['a-0', 'a-1', 'b-0', 'b-1']],
    ['by server', 'b', 'all', '', ['b-0', 'b-1']],
    ['by protocol, exactly', 'all', 'TCP', '', ['a-0', 'b-1']],
    ['HTTP is not HTTPS', 'all', 'HTTP', '', []],
    ['part of a public port', 'all', 'all', '3102', ['a-0', 'b-0']],
    ['letter case ignored both ways', 'all', 'all', 'BLOG', ['a-1']],
    ['local address', 'all', 'all', '10.0.0.2', ['b-1']],
    ['all three together', 'b', 'UDP', 'game', ['b-0']],
    ['the joining blank counts: name then local', 'all', 'all', 'nas 127', ['a-0']],
  ])('%s', (_name, server, protocol, search, expected) => {
    expect(ids(server, protocol, search)).toEqual(expected)
  })
})

describe('log filter', () => {
  const l = (id: number, level: string, group: string, message: string): LogEntry => ({
    id,
    time: '2025-03-01T14:05:09+08:00',
    level,
    group,
    message,
  })
  const logs = [
    l(1, 'info', 'system', '客户端启动'),
    l(2, 'warn', 'system', 'Discovery Failed'),
    l(3, 'warn', 'novip', '连接中断'),
    l(4, 'error', 'novip', 'TLS handshake'),
  ]
  const ids = (server: string, level: string, search: string) =>
    filterLogs(logs, { server, level, search }).map((x) => x.id)

  test.each([
    ['newest first', 'all', 'all', '', [4, 3, 2, 1]],
    ['WARN of the system group only', 'system', 'warn', '', [2]],
    ['by server', 'novip', 'all', '', [4, 3]],
    ['search ignores case', 'all', 'all', 'discovery FAILED', [2]],
    ['search looks at the message only', 'all', 'all', 'system', []],
  ])('%s', (_name, server, level, search, expected) => {
    expect(ids(server, level, search)).toEqual(expected)
  })

  test('does not reorder the list it was given', () => {
    filterLogs(logs, { server: 'all', level: 'all', search: '' })
    expect(logs.map((x) => x.id)).toEqual([1, 2, 3, 4])
  })
})

describe('traffic chart geometry', () => {
  const p = (upload: number, download: number) => ({ time: '12:00:00', upload, download })

  test('no points: flat lines at the bottom and a 1 KB/s scale', () => {
    const g = chartGeometry([])
    expect(g.max).toBe(1024)
    expect([g.scaleTop, g.scaleMid]).toEqual(['1.0 KB/s', '512 B/s'])
    expect(g.upload).toBe('0.0,142.0 700.0,142.0')
    expect(g.download).toBe('0.0,142.0 700.0,142.0')
    expect(g.area).toBe('M0.0,142.0 L700.0,142.0 L700.0,154.0 L0.0,154.0 Z')
  })

  test('one point starts and ends at x = 0', () => {
    const g = chartGeometry([p(512, 0)])
    expect(g.upload).toBe('0.0,79.0')
    expect(g.download).toBe('0.0,142.0')
    expect(g.area).toBe('M0.0,142.0 L700.0,154.0 L0.0,154.0 Z')
  })

  test('a rate equal to the maximum lies on the top grid line; x spreads over the width', () => {
    const g = chartGeometry([p(0, 4096), p(1024, 2048), p(3000, 0)])
    expect(g.max).toBe(4096)
    expect(g.scaleTop).toBe('4.0 KB/s')
    expect(g.scaleMid).toBe('2.0 KB/s')
    expect(g.download).toBe('0.0,16.0 350.0,79.0 700.0,142.0')
    expect(g.upload).toBe('0.0,142.0 350.0,110.5 700.0,49.7')
  })
})

test('status words and activity', () => {
  expect(['online', 'offline', 'connecting', 'reconnecting', 'error', 'weird'].map(statusLabel)).toEqual([
    '已连接',
    '未连接',
    '连接中',
    '重连中',
    '连接异常',
    'weird',
  ])
  expect(['online', 'connecting', 'reconnecting', 'error', 'offline'].map(isActive)).toEqual([true, true, true, false, false])
})

test('diagnostics report: two-line blocks separated by one empty line', () => {
  const text = diagnosticsReport([
    { name: 'DNS 解析', status: 'pass', detail: '192.0.2.1', duration: 12 },
    { name: '当前登录会话', status: 'skip', detail: '尚未登录；诊断不会额外发起认证', duration: 0 },
  ])
  expect(text).toBe('DNS 解析: pass\n192.0.2.1 (12 ms)\n\n当前登录会话: skip\n尚未登录；诊断不会额外发起认证 (0 ms)')
})
