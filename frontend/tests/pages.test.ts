import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, test } from 'vitest'
import App from '../src/App.vue'
import { installTransport } from '../src/bridge'
import TrafficChart from '../src/components/TrafficChart.vue'
import type { Snapshot, Tunnel } from '../src/types'
import { configWith, deferred, fakeCore, group, openPage, snapshotWith } from './helpers'

let app: VueWrapper | null = null
afterEach(() => {
  app?.unmount()
  app = null
  installTransport(null)
})

async function mountApp(answers: Parameters<typeof fakeCore>[0] = {}) {
  const core = fakeCore(answers)
  app = mount(App, { attachTo: document.body })
  await flushPromises()
  return { core, w: app }
}

const go = openPage

const tunnel = (over: Partial<Tunnel>): Tunnel => ({
  id: 'x',
  group: 'novip',
  name: 'n',
  protocol: 'TCP',
  local: '127.0.0.1:1',
  public: 'p:1',
  online: true,
  ...over,
})

describe('root view', () => {
  test('theme and accent on the root element follow the stored configuration', async () => {
    await mountApp({ GetConfig: () => configWith({ theme: 'light', accent: 'rose' }) })
    expect(document.documentElement.dataset.theme).toBe('light')
    expect(document.documentElement.dataset.accent).toBe('rose')
  })

  test('status bar, sidebar status and version', async () => {
    const snap = snapshotWith({
      groups: [group({ id: 'a', status: 'online' }), group({ id: 'b', status: 'online' }), group({ id: 'c' })],
      uploadRate: 1536,
      downloadRate: 0,
    })
    const { w } = await mountApp({ GetSnapshot: () => snap })
    expect(w.get('.statusbar-left').text()).toBe('2 个服务器已连接')
    expect(w.get('.statusbar-right').text()).toBe('1.5 KB/s0 B/s')
    expect(w.get('.sidebar-status').text()).toBe('隧道运行中v1.0.0')
  })

  test('while an action runs, the header buttons and every card button are disabled', async () => {
    const gate = deferred()
    const snap = snapshotWith({ groups: [group({ id: 'a' }), group({ id: 'b', status: 'online' })] })
    const { w } = await mountApp({
      GetConfig: () => configWith({ token: 't' }),
      GetSnapshot: () => snap,
      DisconnectAll: () => gate.promise,
    })
    expect(w.get('[data-action="connect"]').text()).toBe('断开连接')
    await w.get('[data-action="connect"]').trigger('click')
    const buttons = w.findAll('[data-action="refresh"], [data-action="connect"], [data-action="group-connect"]')
    expect(buttons).toHaveLength(4)
    for (const b of buttons) expect(b.attributes('disabled')).toBeDefined()
    // The pressed control says what runs, with a spinner.
    expect(w.get('[data-action="connect"]').text()).toBe('正在断开…')
    expect(w.find('[data-action="connect"] .spinning').exists()).toBe(true)
    gate.resolve(null)
    await flushPromises()
    for (const b of w.findAll('[data-action="group-connect"]')) expect(b.attributes('disabled')).toBeUndefined()
    expect(w.get('[data-action="connect"]').text()).toBe('断开连接')
  })

  test.each([
    ['logs', 'export-logs', 'ExportLogs', '正在导出…'],
    ['logs', 'clear-logs', 'ClearLogs', '正在清空…'],
    ['dashboard', 'refresh', 'RefreshTunnels', '正在刷新…'],
  ])('on the %s page "%s" shows a spinner and "%s" while it runs', async (page, action, method, label) => {
    const gate = deferred()
    const { w } = await mountApp({ GetConfig: () => configWith({ token: 't' }), [method]: () => gate.promise })
    await go(w, page)
    await w.get(`[data-action="${action}"]`).trigger('click')
    expect(w.get(`[data-action="${action}"]`).text()).toBe(label)
    expect(w.find(`[data-action="${action}"] .spinning`).exists()).toBe(true)
    gate.resolve('')
    await flushPromises()
    expect(w.find(`[data-action="${action}"] .spinning`).exists()).toBe(false)
  })

  test('before the core answers: a loading state, no preview servers, no "客户端就绪"', async () => {
    const gate = deferred()
    const { w } = await mountApp({ GetSnapshot: () => gate.promise })
    expect(w.find('[data-core="loading"]').exists()).toBe(true)
    expect(w.findAll('.server-card')).toHaveLength(0)
    expect(w.get('[data-status]').text()).toBe('正在连接客户端核心…')
    expect(w.text()).not.toContain('配置 Token')
    gate.resolve(snapshotWith({ groups: [group()] }))
    await flushPromises()
    expect(w.find('[data-core]').exists()).toBe(false)
    expect(w.findAll('.server-card')).toHaveLength(1)
  })
})

describe('dashboard cards', () => {
  test('error text replaces the tunnel line; the line otherwise tells the state', async () => {
    const snap = snapshotWith({
      groups: [
        group({ id: 'novip', status: 'error', error: '认证失败' }),
        group({ id: 'vip1', status: 'online', tunnels: [tunnel({ id: 'v-0' })] }),
        group({ id: 'vip2', tunnels: [tunnel({ id: 'v2-0', online: false })] }),
        group({ id: 'vip3' }),
      ],
    })
    const { w } = await mountApp({ GetSnapshot: () => snap })
    const card = (id: string) => w.get(`[data-group="${id}"]`)
    expect(card('novip').get('.server-error').text()).toBe('认证失败')
    expect(card('novip').find('.server-line').exists()).toBe(false)
    expect(card('vip1').get('.server-line').text()).toBe('1 条隧道 · 加密传输中')
    expect(card('vip2').get('.server-line').text()).toBe('1 条隧道 · 配置已发现，等待连接')
    expect(card('vip3').get('.server-line').text()).toBe('0 条隧道 · 连接后同步隧道配置')
    expect(card('vip1').get('.vip-tag').text()).toBe('VIP1')
    expect(card('novip').find('.vip-tag').exists()).toBe(false)
    expect(w.get('.nav-badge').text()).toBe('2')
  })

  test.each([
    ['', '只需一个 Token，即可将本地服务安全地连接到公网。', '配置 Token'],
    ['t', '选择下方服务器，开始安全的内网穿透连接。', '管理控制台'],
  ])('banner with token "%s"', async (token, text, button) => {
    const { w } = await mountApp({ GetConfig: () => configWith({ token }) })
    expect(w.get('.banner').text()).toContain(text)
    expect(w.get('.banner-btn').text()).toBe(button)
  })
})

describe('tunnels page', () => {
  const withTunnels = (tunnels: Tunnel[]): Snapshot => snapshotWith({ groups: [group({ tunnels })] })

  test.each([
    ['no tunnels, no token', [], '', '还没有发现隧道', '前往设置'],
    ['no tunnels, a token', [], 't', '还没有发现隧道', '刷新隧道'],
    ['tunnels, none matching', [tunnel({})], 't', '没有匹配的隧道', '刷新隧道'],
  ])('empty state: %s', async (_n, tunnels, token, heading, button) => {
    const { w } = await mountApp({ GetSnapshot: () => withTunnels(tunnels), GetConfig: () => configWith({ token }) })
    await go(w, 'tunnels')
    if (tunnels.length) await w.get('.search-box input').setValue('zzz')
    expect(w.get('.empty-state h3').text()).toBe(heading)
    expect(w.get('.empty-state .btn').text()).toBe(button)
    expect(w.get('.toolbar-count').text()).toBe('0 条隧道')
  })

  test('rows: unnamed tunnels, the server name and copying the public address', async () => {
    const { core, w } = await mountApp({ GetSnapshot: () => withTunnels([tunnel({ name: '', public: 'p.example:31022' })]) })
    await go(w, 'tunnels')
    expect(w.get('tbody tr').text()).toContain('未命名隧道')
    expect(w.get('tbody tr').text()).toContain('注册版')
    await w.get('[title="复制公网地址"]').trigger('click')
    await flushPromises()
    expect(core.calls.at(-1)).toEqual(['Copy', ['p.example:31022']])
  })
})

describe('logs page', () => {
  test('the pause button swaps its sign and title; the header tells the mode and the count', async () => {
    const logs = [1, 2].map((id) => ({ id, time: '2025-03-01T14:05:09+08:00', level: 'warn', group: 'system', message: `m${id}` }))
    const { w } = await mountApp({ GetSnapshot: () => snapshotWith({ logs }) })
    await go(w, 'logs')
    expect(w.get('.log-head').text()).toContain('● 实时更新')
    expect(w.get('.log-head').text()).toContain('· 2 条')
    expect(w.findAll('.log-row').map((r) => r.attributes('data-log'))).toEqual(['2', '1'])
    expect(w.get('.log-row').text()).toContain('系统')
    await w.get('[title="暂停显示"]').trigger('click')
    expect(w.get('.log-head').text()).toContain('已暂停显示')
    expect(w.find('[title="恢复实时日志"]').exists()).toBe(true)
  })
})

describe('stats page', () => {
  test('"拦截" only for a known address that is not already a rule', async () => {
    const visit = (ip: string) => ({ time: '2025-03-01T14:05:09+08:00', ip, target: 't', group: 'novip', blocked: false })
    const { core, w } = await mountApp({
      GetSnapshot: () => snapshotWith({ visits: [visit('192.0.2.1'), visit(''), visit('192.0.2.2')] }),
      GetConfig: () => configWith({ blacklist: ['192.0.2.2'] }),
    })
    await go(w, 'stats')
    const rows = w.findAll('[data-visit]')
    // Newest first.
    expect(rows.map((r) => r.findAll('td')[1].text())).toEqual(['192.0.2.2', '未知', '192.0.2.1'])
    expect(rows.map((r) => r.find('button').exists())).toEqual([false, false, true])
    await rows[2].get('button').trigger('click')
    await flushPromises()
    expect(core.calls.find((c) => c[0] === 'SetBlacklist')).toEqual(['SetBlacklist', [['192.0.2.2', '192.0.2.1']]])
  })
})

describe('blacklist page', () => {
  test('Enter in the field submits the form', async () => {
    const { core, w } = await mountApp()
    await go(w, 'blacklist')
    const field = w.get('[aria-label="要拦截的 IP 地址或网段"]')
    await field.setValue(' 192.0.2.0/24 ')
    await w.get('form.rule-form').trigger('submit')
    await flushPromises()
    expect(core.calls.find((c) => c[0] === 'SetBlacklist')).toEqual(['SetBlacklist', [['192.0.2.0/24']]])
    expect((field.element as HTMLInputElement).value).toBe('')
  })
})

describe('diagnostics page', () => {
  test('while running the choice and the button are disabled and the empty state pulses', async () => {
    const gate = deferred()
    const groups = [group({ id: 'vip1', name: 'VIP 1', address: 'v:1' }), group({ id: 'novip', address: 'n:1' })]
    const { core, w } = await mountApp({ Diagnose: () => gate.promise, GetSnapshot: () => snapshotWith({ groups }) })
    await go(w, 'diagnostics')
    expect(w.findAll('select[aria-label="诊断目标"] option').map((o) => o.text())).toEqual(['VIP 1 · v:1', '注册版 · n:1'])
    // None connected: the first configured server is chosen.
    expect((w.get('select[aria-label="诊断目标"]').element as HTMLSelectElement).value).toBe('vip1')
    await w.get('[data-action="diagnose"]').trigger('click')
    expect(core.calls.at(-1)).toEqual(['Diagnose', ['vip1']])
    expect(w.get('select[aria-label="诊断目标"]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-action="diagnose"]').text()).toBe('检测中…')
    expect(w.get('.empty-state .empty-icon').classes()).toContain('pulsing')
    expect(w.get('.empty-state h3').text()).toBe('正在检查连接，请稍候')
    gate.resolve([
      { name: 'A', status: 'pass', detail: 'ok', duration: 1 },
      { name: 'B', status: 'fail', detail: 'bad', duration: 2 },
      { name: 'C', status: 'skip', detail: 'later', duration: 0 },
    ])
    await flushPromises()
    const icons = w.findAll('.check-row .check-icon').map((i) => i.classes())
    expect(icons[0]).toContain('mint-text')
    expect(icons[1]).toContain('danger-text')
    expect(icons[2]).toContain('muted')
    expect(w.findAll('.check-duration').map((d) => d.text())).toEqual(['1 ms', '2 ms', '0 ms'])
    expect(w.find('[data-action="copy-report"]').exists()).toBe(true)
  })
})

describe('TrafficChart', () => {
  test('with no history: scale 1.0 KB/s, 512 B/s, 0 B/s and the waiting texts', () => {
    const w = mount(TrafficChart, { props: { points: [] } })
    expect(w.findAll('.chart-scale span').map((s) => s.text())).toEqual(['1.0 KB/s', '512 B/s', '0 B/s'])
    expect(w.findAll('.chart-foot span').map((s) => s.text())).toEqual(['等待采样', '最近 2 分钟 · 每秒更新', '现在'])
    const svg = w.get('svg')
    expect(svg.attributes('viewBox')).toBe('0 0 700 154')
    expect(svg.attributes('preserveAspectRatio')).toBe('none')
    expect(svg.attributes('aria-label')).toBe('最近两分钟上传和下载速率')
    expect(w.findAll('line.chart-grid').map((l) => l.attributes('y1'))).toEqual(['16', '79', '142'])
  })

  test('the first and last point times frame the plot', () => {
    const w = mount(TrafficChart, {
      props: { points: [{ time: '14:05:09', upload: 1, download: 2 }, { time: '14:05:10', upload: 3, download: 4 }] },
    })
    expect(w.findAll('.chart-foot span').map((s) => s.text())).toEqual(['14:05:09', '最近 2 分钟 · 每秒更新', '14:05:10'])
    expect(w.get('polyline.chart-upload').attributes('points')).toBe('0.0,141.9 700.0,141.6')
  })
})
