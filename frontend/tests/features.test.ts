// The views of per-tunnel traffic, server latency and the notifications switch.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, test } from 'vitest'
import App from '../src/App.vue'
import { installTransport } from '../src/bridge'
import type { Config, ServerLatency, Tunnel } from '../src/types'
import { createStore, StoreKey } from '../src/store'
import SettingsView from '../src/views/SettingsView.vue'
import { configWith, fakeCore, group, openPage, settle, snapshotWith } from './helpers'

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

const tunnel = (id: string, over: Partial<Tunnel> = {}): Tunnel => ({
  id,
  group: 'novip',
  name: id,
  protocol: 'TCP',
  local: '127.0.0.1:1',
  public: `p:${id}`,
  online: true,
  ...over,
})

const withTunnels = (tunnels: Tunnel[]) => snapshotWith({ groups: [group({ status: 'online', tunnels })] })

describe('per-tunnel traffic', () => {
  test('the tunnels page shows each tunnel\'s figures and a sparkline of the pushed snapshots', async () => {
    const { core, w } = await mountApp({
      GetSnapshot: () => withTunnels([tunnel('nas', { upload: 1536, download: 3 * 1048576, uploadRate: 1024, downloadRate: 1024, active: 2, visits: 7 })]),
    })
    await openPage(w, 'tunnels')
    const row = w.get('[data-tunnel="nas"]')
    expect(row.text()).toContain('↑ 1.5 KB')
    expect(row.text()).toContain('↓ 3.0 MB')
    expect(row.text()).toContain('2.0 KB/s · 连接 2 · 访客 7')
    expect(row.findAll('.sparkline polyline').every((p) => p.attributes('points') === '')).toBe(true)

    for (const rate of [100, 400, 200]) {
      core.emit('snapshot', withTunnels([tunnel('nas', { uploadRate: rate, downloadRate: rate * 2 })]))
    }
    await flushPromises()
    const points = w.get('[data-tunnel="nas"] .spark-down').attributes('points')!.split(' ')
    expect(points).toHaveLength(3)
    expect(points[1].endsWith(',1.0')).toBe(true) // 800 B/s, the largest, at the top
    expect(points[2].startsWith('120.0,')).toBe(true) // the newest at the right edge
  })

  test('a core that does not send the fields shows zeros', async () => {
    const bare = { id: 'old', group: 'novip', name: 'old', protocol: 'TCP', local: 'l:1', public: 'p:1', online: true }
    const { w } = await mountApp({ GetSnapshot: () => snapshotWith({ groups: [group({ tunnels: [bare] })] }) })
    await openPage(w, 'tunnels')
    expect(w.get('[data-tunnel="old"]').text()).toContain('0 B/s · 连接 0 · 访客 0')
  })

  test('the dashboard lists the five busiest tunnels by rate', async () => {
    const list = ['a', 'b', 'c', 'd', 'e', 'f'].map((id, i) => tunnel(id, { downloadRate: (i + 1) * 100, download: 1 }))
    list.push(tunnel('idle'))
    const { w } = await mountApp({ GetSnapshot: () => withTunnels(list) })
    const rows = w.findAll('[data-top]').map((r) => r.attributes('data-top'))
    expect(rows).toEqual(['f', 'e', 'd', 'c', 'b'])
    expect(w.get('[data-top="f"]').text()).toContain('600 B/s')
  })

  test('without traffic the dashboard says so', async () => {
    const { w } = await mountApp({ GetSnapshot: () => withTunnels([tunnel('idle')]) })
    expect(w.findAll('[data-top]')).toHaveLength(0)
    expect(w.get('.top-tunnels').text()).toContain('暂无隧道流量')
  })
})

describe('server latency', () => {
  const results: ServerLatency[] = [
    { id: 'a', name: 'A', address: 'a:1', ok: true, connectMs: 12.34, handshakeMs: 30.06, error: '', fastest: true },
    { id: 'b', name: 'B', address: 'b:1', ok: true, connectMs: 40, handshakeMs: 80, error: '', fastest: false },
    { id: 'c', name: 'C', address: 'c:1', ok: false, connectMs: 0, handshakeMs: 0, error: '无法连接到服务器：dial c:1: Connection refused', fastest: false },
  ]
  const groups = () => snapshotWith({ groups: ['a', 'b', 'c'].map((id) => group({ id, name: id.toUpperCase() })) })

  test('测速 on the dashboard measures every server and marks the fastest on its card', async () => {
    const { core, w } = await mountApp({ GetSnapshot: groups, MeasureServers: () => results })
    const button = w.get('.section-head [data-action="measure"]')
    await button.trigger('click')
    await flushPromises()
    expect(core.methods().filter((m) => m === 'MeasureServers')).toHaveLength(1)
    expect(w.get('[data-group="a"] [data-latency]').text()).toBe('TCP 12.3 ms · TLS 30.1 ms最快')
    expect(w.get('[data-group="b"] [data-latency]').text()).toBe('TCP 40.0 ms · TLS 80.0 ms')
    expect(w.get('[data-group="c"] [data-latency]').text()).toBe('无法连接到服务器：dial c:1: Connection refused')
    expect(w.get('[data-group="c"] [data-latency]').classes()).toContain('failed')
  })

  test('the button is disabled while measuring and the diagnostics page shows the table', async () => {
    let release!: (v: ServerLatency[]) => void
    const { w } = await mountApp({ GetSnapshot: groups, MeasureServers: () => new Promise((ok) => (release = ok)) })
    await openPage(w, 'diagnostics')
    const button = w.get('.latency-panel [data-action="measure"]')
    await button.trigger('click')
    expect(button.text()).toBe('测速中…')
    expect(button.attributes('disabled')).toBeDefined()
    release(results)
    await flushPromises()
    expect(button.text()).toBe('测速')
    const rows = w.findAll('[data-latency-row]')
    expect(rows.map((r) => r.attributes('data-latency-row'))).toEqual(['a', 'b', 'c'])
    expect(rows[0].text()).toContain('最快')
    expect(rows[1].text()).toContain('可达')
    expect(rows[2].text()).toContain('Connection refused')
  })

  test('a failed call shows the error toast', async () => {
    const { w } = await mountApp({
      GetSnapshot: groups,
      MeasureServers: () => {
        throw new Error('客户端正在退出')
      },
    })
    await w.get('.section-head [data-action="measure"]').trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain('客户端正在退出')
  })
})

describe('notifications setting', () => {
  test('"桌面通知" switches the draft\'s notifications and the save sends it', async () => {
    const core = fakeCore({ GetConfig: () => configWith({ notifications: false }) })
    const w = mount(SettingsView, {
      props: { config: configWith({ token: 't' }), configPath: '/c', update: { version: '', supported: false, phase: '', newVersion: '', mode: '', progress: -1, message: '', dialog: false } },
      global: { provide: { [StoreKey as symbol]: createStore() } },
    })
    const sw = w.get('[data-switch="notifications"]')
    expect(sw.text()).toContain('桌面通知')
    expect(sw.attributes('aria-checked')).toBe('true')
    await sw.trigger('click')
    expect(sw.attributes('aria-checked')).toBe('false')
    await w.get('[data-action="save"]').trigger('click')
    await settle()
    expect((core.calls[0][1][0] as Config).notifications).toBe(false)
  })
})
