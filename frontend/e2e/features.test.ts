// The built interface with a stand-in bridge that pushes snapshots with per-tunnel
// traffic: sparklines fill up, the busiest tunnels are listed, and the latency
// measurement shows on the server cards and in diagnostics.

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { launchChromium, serveDist, shotPath } from './harness'

let browser: Browser
let server: Awaited<ReturnType<typeof serveDist>>

beforeAll(async () => {
  server = await serveDist()
  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
})

interface FakeWindow {
  fake: { calls: string[]; push(n: number): void }
}

// Runs in the page before its scripts.
function installTrafficBridge() {
  const tunnels = [
    { id: 'novip-0', name: '家里 NAS', protocol: 'TCP', local: '127.0.0.1:5000', public: 'novip.lunvar.example:31022', base: 900_000 },
    { id: 'novip-1', name: '博客', protocol: 'HTTPS', local: '127.0.0.1:8443', public: 'https://blog.lunvar.example/', base: 120_000 },
    { id: 'novip-2', name: '', protocol: 'UDP', local: '127.0.0.1:27015', public: 'novip.lunvar.example:31023', base: 30_000 },
    { id: 'novip-3', name: '远程桌面', protocol: 'TCP', local: '192.168.1.20:3389', public: 'novip.lunvar.example:40001', base: 0 },
  ]
  let tick = 0
  const totals = tunnels.map(() => ({ up: 0, down: 0 }))
  const snapshot = () => {
    const list = tunnels.map((t, i) => {
      const wave = (k: number) => Math.max(0, Math.round(t.base * (0.6 + 0.4 * Math.sin(tick / (5 + i) + k))))
      const up = Math.round(wave(0) / 4)
      const down = wave(1)
      totals[i].up += up
      totals[i].down += down
      return {
        id: t.id, group: 'novip', name: t.name, protocol: t.protocol, local: t.local, public: t.public, online: true,
        upload: totals[i].up, download: totals[i].down, uploadRate: up, downloadRate: down,
        active: t.base ? 1 + (i % 3) : 0, visits: t.base ? 3 * (i + 1) : 0,
      }
    })
    const sum = (f: (x: (typeof list)[number]) => number) => list.reduce((n, x) => n + f(x), 0)
    return {
      groups: [
        { id: 'novip', name: '注册版', address: 'novip.lunvar.example:5432', status: 'online', error: '', since: Date.now() - 600_000, tunnels: list, active: sum((x) => x.active) },
        { id: 'vip1', name: 'VIP 1', address: 'vip1.lunvar.example:5432', status: 'offline', error: '', since: 0, tunnels: [], active: 0 },
        { id: 'vip2', name: 'VIP 2', address: 'vip2.lunvar.example:5432', status: 'offline', error: '', since: 0, tunnels: [], active: 0 },
      ],
      logs: [], visits: [], history: [],
      upload: sum((x) => x.upload), download: sum((x) => x.download),
      uploadRate: sum((x) => x.uploadRate), downloadRate: sum((x) => x.downloadRate),
      visitCount: 0, uniqueIPs: 0,
    }
  }
  const handlers: Record<string, ((p: unknown) => void)[]> = {}
  const fake = {
    calls: [] as string[],
    push(n: number) {
      for (let i = 0; i < n; i++) {
        tick++
        const s = snapshot()
        for (const h of handlers.snapshot ?? []) h(s)
      }
    },
  }
  const answers: Record<string, () => unknown> = {
    GetConfig: () => ({
      token: 'tok', clientId: 'c', autoReconnect: true, autoConnect: ['novip'], theme: 'blue', accent: 'blue',
      logLevel: 'info', autostart: false, servers: [], blacklist: [], notifications: true,
    }),
    GetSnapshot: () => snapshot(),
    GetConfigPath: () => '/home/user/.config/LunvarDesk/config.json',
    GetUpdateStatus: () => ({ version: '1.0.0', supported: true, phase: '', newVersion: '', mode: '', progress: 0, message: '', dialog: false }),
    MeasureServers: () => [
      { id: 'novip', name: '注册版', address: 'novip.lunvar.example:5432', ok: true, connectMs: 18.42, handshakeMs: 41.7, error: '', fastest: true },
      { id: 'vip1', name: 'VIP 1', address: 'vip1.lunvar.example:5432', ok: true, connectMs: 35.1, handshakeMs: 77.25, error: '', fastest: false },
      { id: 'vip2', name: 'VIP 2', address: 'vip2.lunvar.example:5432', ok: false, connectMs: 0, handshakeMs: 0, error: '连接服务器超时：dial vip2.lunvar.example:5432: i/o timeout', fastest: false },
    ],
  }
  ;(window as unknown as FakeWindow).fake = fake
  window.lunvarBridge = {
    async call(method: string) {
      fake.calls.push(method)
      const answer = answers[method]
      return answer ? answer() : null
    },
    on(event: string, handler: (p: unknown) => void) {
      ;(handlers[event] ??= []).push(handler)
      return () => {
        handlers[event] = handlers[event].filter((h) => h !== handler)
      }
    },
    window() {},
  }
}

async function open(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, reducedMotion: 'reduce' })
  await page.addInitScript(installTrafficBridge)
  await page.goto(server.url)
  await page.locator('.server-card .server-status.status-online').waitFor()
  // Two minutes of snapshots, pushed at once.
  await page.evaluate(() => (window as unknown as FakeWindow).fake.push(120))
  return page
}

describe('per-tunnel traffic and latency', () => {
  test('the dashboard lists the busiest tunnels and the latency on the cards', async () => {
    const page = await open()
    const top = page.locator('[data-top]')
    await expect.poll(() => top.count()).toBe(3)
    expect(await top.nth(0).getAttribute('data-top')).toBe('novip-0')
    const points = await top.nth(0).locator('.spark-down').getAttribute('points')
    expect(points?.split(' ')).toHaveLength(120)

    await page.click('.section-head [data-action="measure"]')
    await expect.poll(() => page.locator('[data-group="novip"] [data-latency]').innerText()).toContain('最快')
    expect(await page.locator('[data-group="vip2"] [data-latency]').innerText()).toContain('连接服务器超时')
    await page.locator('.top-tunnels').scrollIntoViewIfNeeded()
    await page.screenshot({ path: shotPath('features-dashboard-top-tunnels') })
    await page.locator('.server-grid').scrollIntoViewIfNeeded()
    await page.screenshot({ path: shotPath('features-dashboard-latency') })
    await page.close()
  })

  test('the tunnels page shows per-row figures and sparklines', async () => {
    const page = await open()
    await page.click('.sidebar [data-page="tunnels"]')
    const row = page.locator('[data-tunnel="novip-0"]')
    await expect.poll(() => row.innerText()).toMatch(/连接 1 · 访客 3/)
    expect(await row.locator('.spark-down').getAttribute('points')).toMatch(/^0\.0,/)
    await page.screenshot({ path: shotPath('features-tunnels') })
    await page.close()
  })

  test('diagnostics measures all servers; settings has the notifications switch', async () => {
    const page = await open()
    await page.click('[data-page="diagnostics"]')
    await page.click('.latency-panel [data-action="measure"]')
    await page.locator('[data-latency-row="vip2"]').waitFor()
    await page.locator('.latency-panel').scrollIntoViewIfNeeded()
    await page.screenshot({ path: shotPath('features-diagnostics-latency') })

    await page.click('.sidebar [data-page="settings"]')
    const sw = page.locator('[data-switch="notifications"]')
    expect(await sw.getAttribute('aria-checked')).toBe('true')
    await sw.scrollIntoViewIfNeeded()
    await page.screenshot({ path: shotPath('features-settings-notifications') })
    await page.close()
  })
})
