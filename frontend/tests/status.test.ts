import { describe, expect, test } from 'vitest'
import { coveredByRules, ruleCovers } from '../src/cidr'
import {
  attention,
  canBlock,
  checkAdvice,
  defaultDiagTarget,
  groupVisits,
  updateConfirmText,
  updateSupportText,
  visitResult,
} from '../src/status'
import type { Visit } from '../src/types'
import { group } from './helpers'

describe('rule coverage', () => {
  test.each([
    ['192.0.2.1', '192.0.2.1', true],
    ['192.0.2.1', '192.0.2.10', false],
    ['192.0.2.0/24', '192.0.2.200', true],
    ['192.0.2.0/24', '192.0.3.1', false],
    ['10.0.0.0/8', '10.255.1.2', true],
    ['0.0.0.0/0', '203.0.113.9', true],
    ['192.0.2.128/25', '192.0.2.127', false],
    ['2001:db8::/32', '2001:db8:ffff::1', true],
    ['2001:db8::/32', '2001:db9::1', false],
    ['2001:db8::1', '2001:0db8:0:0:0:0:0:1', true],
    ['::1', '::1', true],
    ['fe80::/10', 'fe80::1%eth0', true],
    // A mapped address is its IPv4 address, both as rule and as visitor.
    ['192.0.2.0/24', '::ffff:192.0.2.7', true],
    ['::ffff:192.0.2.0/120', '192.0.2.7', true],
    // Families never cover each other; junk covers nothing.
    ['192.0.2.0/24', '2001:db8::1', false],
    ['::/0', '192.0.2.1', false],
    ['not-an-address', '192.0.2.1', false],
    ['192.0.2.0/33', '192.0.2.1', false],
    ['192.0.2.0/24', '', false],
    ['1:2:3:4:5:6:7:8:9', '1:2:3:4:5:6:7:8', false],
  ])('%s covers %s: %s', (rule, address, covered) => {
    expect(ruleCovers(rule, address)).toBe(covered)
  })

  test('"拦截" is offered only for a known address that no rule covers', () => {
    const rules = ['198.51.100.0/24', '2001:db8::/48']
    expect(coveredByRules(rules, '198.51.100.4')).toBe(true)
    expect(canBlock(rules, '198.51.100.4')).toBe(false)
    expect(canBlock(rules, '2001:db8:0:1::5')).toBe(false)
    expect(canBlock(rules, '203.0.113.4')).toBe(true)
    expect(canBlock(rules, '')).toBe(false)
  })
})

describe('problems promoted to the top of the page', () => {
  test('nothing wrong: no problem, also while connecting or offline', () => {
    expect(attention([group({ status: 'online' }), group({ id: 'vip1', status: 'connecting' }), group({ id: 'vip2' })])).toBeNull()
  })

  test('a refused token leads to the token form; another error to diagnostics of that server', () => {
    const token = attention([group({ status: 'online' }), group({ id: 'vip2', name: 'VIP 2', status: 'error', error: '认证失败: token 无效' })])
    expect(token).toMatchObject({ level: 'error', group: 'vip2', action: 'token', actionLabel: '修改 Token', detail: '认证失败: token 无效' })
    expect(token?.title).toContain('VIP 2')
    const other = attention([group({ status: 'error', error: '服务端关闭了连接' })])
    expect(other).toMatchObject({ level: 'error', action: 'diagnose', actionLabel: '运行诊断' })
  })

  test('an error outranks a reconnecting group, which is a warning with diagnostics', () => {
    const groups = [
      group({ id: 'vip1', name: 'VIP 1', status: 'reconnecting', error: 'dial tcp: connection refused' }),
      group({ id: 'vip2', name: 'VIP 2', status: 'error', error: 'x' }),
    ]
    expect(attention(groups)?.group).toBe('vip2')
    const retry = attention(groups.slice(0, 1))
    expect(retry).toMatchObject({ level: 'warn', group: 'vip1', action: 'diagnose', short: 'VIP 1 重连中' })
    expect(retry?.detail).toBe('dial tcp: connection refused')
  })
})

describe('recent visits', () => {
  const visit = (time: string, ip: string, over: Partial<Visit> = {}): Visit => ({
    time,
    ip,
    target: '127.0.0.1:8080',
    group: 'novip',
    blocked: false,
    ...over,
  })

  test('the result falls back to the blocked flag for records without it', () => {
    expect(visitResult(visit('t', 'a'))).toBe('accepted')
    expect(visitResult(visit('t', 'a', { blocked: true }))).toBe('blocked')
    expect(visitResult(visit('t', 'a', { result: 'unreachable' }))).toBe('unreachable')
  })

  test('identical visits become one row with the count and the latest time, newest row first', () => {
    const rows = groupVisits([
      visit('t1', '203.0.113.5'),
      visit('t2', '198.51.100.7', { blocked: true, result: 'blocked' }),
      visit('t3', '203.0.113.5'),
      visit('t4', '203.0.113.5', { result: 'unreachable' }),
      visit('t5', '198.51.100.7', { blocked: true, result: 'blocked' }),
    ])
    expect(rows.map((r) => [r.ip, r.result, r.count, r.last])).toEqual([
      ['198.51.100.7', 'blocked', 2, 't5'],
      ['203.0.113.5', 'unreachable', 1, 't4'],
      ['203.0.113.5', 'accepted', 2, 't3'],
    ])
  })

  test('the filter takes a result and a text found in the address or the target', () => {
    const visits = [visit('t1', '203.0.113.5'), visit('t2', '198.51.100.7', { result: 'unreachable', target: '127.0.0.1:5432' })]
    expect(groupVisits(visits, { search: '', result: 'unreachable' }).map((r) => r.ip)).toEqual(['198.51.100.7'])
    expect(groupVisits(visits, { search: ':5432', result: 'all' }).map((r) => r.ip)).toEqual(['198.51.100.7'])
    expect(groupVisits(visits, { search: '203.0', result: 'accepted' }).map((r) => r.ip)).toEqual(['203.0.113.5'])
    expect(groupVisits(visits, { search: 'nothing', result: 'all' })).toEqual([])
  })
})

describe('diagnostics', () => {
  const groups = [group({ id: 'novip' }), group({ id: 'vip1', status: 'online' }), group({ id: 'vip2', status: 'online' })]

  test.each([
    ['the first connected server when nothing was chosen', groups, '', 'vip1'],
    ['the first configured one when none is connected', [group({ id: 'a' }), group({ id: 'b' })], '', 'a'],
    ['a chosen server that still exists', groups, 'vip2', 'vip2'],
    ['a chosen server that is gone falls back', groups, 'gone', 'vip1'],
    ['no servers keep the current value', [], 'novip', 'novip'],
  ])('%s', (_name, list, current, expected) => {
    expect(defaultDiagTarget(list, current)).toBe(expected)
  })

  test.each([
    ['lookup : Host not found (authoritative)', '服务器地址为空'],
    ['lookup vip9.example: Host not found (authoritative)', '找不到服务器 vip9.example'],
    ['lookup vip9.example: i/o timeout', '解析 vip9.example 超时'],
    ['connect 127.0.0.1:1: Connection refused', '服务器拒绝连接'],
  ])('a raw failure "%s" gets advice', (detail, advice) => {
    expect(checkAdvice({ name: 'x', status: 'fail', detail, duration: 1 })).toContain(advice)
  })

  test('passed checks and failures already in plain words get no advice', () => {
    expect(checkAdvice({ name: 'x', status: 'pass', detail: 'lookup : whatever', duration: 1 })).toBeNull()
    expect(checkAdvice({ name: 'x', status: 'fail', detail: '尚未填写 Token', duration: 1 })).toBeNull()
  })
})

describe('platform wording', () => {
  test('the update texts speak of the platform of this build', () => {
    expect(updateSupportText({ platform: 'windows' })).toBe('应用内更新支持 Windows x64')
    expect(updateSupportText({ platform: 'linux', installKind: 'unsupported' })).toMatch(/^应用内更新支持 Linux/)
    expect(updateSupportText({})).not.toContain('Windows')
    expect(updateConfirmText({ mode: 'manual', platform: 'linux', installKind: 'deb' })).toContain('.deb')
    expect(updateConfirmText({ mode: 'auto', platform: 'linux', installKind: 'deb' })).toBe('确认后将在后台下载并安装，客户端随后自动重启。')
    // A portable Windows copy is told before the download that it cannot install in place.
    expect(updateConfirmText({ mode: 'auto', platform: 'windows', installKind: 'portable' })).toMatch(/^当前为便携版/)
    expect(updateConfirmText({ mode: 'manual', platform: 'windows', installKind: 'inno' })).toBe('确认后开始下载，安装完成后客户端会重新打开。')
  })
})
