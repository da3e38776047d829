// The built interface with a stand-in for the desktop window's bridge: populated pages,
// the action runner, pushed events and the update dialog.

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { PAGES, launchChromium, serveDist, shotPath } from './harness'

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
  fake: { calls: [string, unknown[]][]; ops: string[]; emit(event: string, payload: unknown): void }
}

// Runs in the page before its scripts: a bridge that answers from a small in-page state.
function installFakeBridge(theme: string) {
  const now = Date.now()
  const clock = (offset: number) => {
    const d = new Date(now - offset * 1000)
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':')
  }
  const iso = (offset: number) => new Date(now - offset * 1000).toISOString()
  const tunnel = (group: string, i: number, name: string, protocol: string, local: string, pub: string, online: boolean) => ({
    id: `${group}-${i}`,
    group,
    name,
    protocol,
    local,
    public: pub,
    online,
  })
  const snapshot = {
    groups: [
      {
        id: 'novip',
        name: '注册版',
        address: 'novip.lunvar.example:5432',
        status: 'online',
        error: '',
        since: now - 3723_000,
        tunnels: [
          tunnel('novip', 0, '家里 NAS', 'TCP', '127.0.0.1:5000', 'novip.lunvar.example:31022', true),
          tunnel('novip', 1, '', 'UDP', '127.0.0.1:27015', 'novip.lunvar.example:31023', true),
          tunnel('novip', 2, '博客', 'HTTPS', '127.0.0.1:8443', 'https://blog-7f3a.lunvar.example/', true),
        ],
        active: 3,
      },
      { id: 'vip1', name: 'VIP 1', address: 'vip1.lunvar.example:5432', status: 'reconnecting', error: '', since: 0, tunnels: [], active: 0 },
      {
        id: 'vip2',
        name: 'VIP 2',
        address: 'vip2.lunvar.example:5432',
        status: 'error',
        error: '认证失败：Token 无效或已过期',
        since: 0,
        tunnels: [],
        active: 0,
      },
      {
        id: 'vip3',
        name: 'VIP 3',
        address: 'vip3.lunvar.example:5432',
        status: 'offline',
        error: '',
        since: 0,
        tunnels: [tunnel('vip3', 0, '远程桌面', 'TCP', '192.168.1.20:3389', 'vip3.lunvar.example:40001', false)],
        active: 0,
      },
    ],
    logs: [
      { id: 1, time: iso(60), level: 'info', group: 'system', message: '客户端启动 1.0.0' },
      { id: 2, time: iso(50), level: 'info', group: 'novip', message: '登录成功，收到 3 条隧道' },
      { id: 3, time: iso(40), level: 'warn', group: 'vip1', message: '连接中断，4 秒后重试' },
      { id: 4, time: iso(30), level: 'error', group: 'vip2', message: '认证失败：Token 无效或已过期' },
    ],
    visits: [
      { time: iso(20), ip: '203.0.113.9', target: '127.0.0.1:5000', group: 'novip', blocked: false },
      { time: iso(10), ip: '198.51.100.7', target: '127.0.0.1:8443', group: 'novip', blocked: true },
      { time: iso(5), ip: '', target: '127.0.0.1:27015', group: 'novip', blocked: false },
    ],
    history: Array.from({ length: 120 }, (_, i) => ({
      time: clock(119 - i),
      upload: Math.round(40_000 + 30_000 * Math.sin(i / 9)),
      download: Math.round(120_000 + 90_000 * Math.sin(i / 13 + 1)),
    })),
    upload: 734_003_200,
    download: 2_147_483_648,
    uploadRate: 52_000,
    downloadRate: 180_000,
    visitCount: 3,
    uniqueIPs: 2,
  }
  const config = {
    token: 'tok-123',
    clientId: '0123456789abcdef0123456789abcdef',
    autoReconnect: true,
    autoConnect: ['novip'],
    theme,
    accent: 'blue',
    logLevel: 'info',
    autostart: false,
    servers: snapshot.groups.map((g) => ({ id: g.id, name: g.name, address: g.address })),
    blacklist: ['198.51.100.7'],
  }
  const update = { version: '1.0.0', supported: true, phase: '', newVersion: '', mode: '', progress: 0, message: '', dialog: false }
  const handlers: Record<string, ((p: unknown) => void)[]> = {}
  const fake = {
    calls: [] as [string, unknown[]][],
    ops: [] as string[],
    emit(event: string, payload: unknown) {
      for (const h of handlers[event] ?? []) h(payload)
    },
  }
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    GetConfig: () => JSON.parse(JSON.stringify(config)),
    GetSnapshot: () => JSON.parse(JSON.stringify(snapshot)),
    GetConfigPath: () => '/home/user/.config/LunvarDesk/config.json',
    GetUpdateStatus: () => update,
    Diagnose: () => [
      { name: '客户端配置', status: 'pass', detail: 'Token 已填写；目标 novip.lunvar.example:5432', duration: 0 },
      { name: 'DNS 解析', status: 'pass', detail: '192.0.2.10', duration: 12 },
      { name: '服务器 TCP', status: 'pass', detail: '连接成功：192.0.2.10:5432', duration: 31 },
      { name: 'TLS 与证书公钥', status: 'fail', detail: 'tls: server public key mismatch', duration: 45 },
      { name: '当前登录会话', status: 'skip', detail: '尚未登录；诊断不会额外发起认证', duration: 0 },
    ],
    Disconnect: (id) => {
      const g = snapshot.groups.find((x) => x.id === id)
      if (g) {
        g.status = 'offline'
        g.since = 0
      }
      return null
    },
  }
  ;(window as unknown as FakeWindow).fake = fake
  window.lunvarBridge = {
    async call(method: string, ...args: unknown[]) {
      fake.calls.push([method, args])
      const answer = answers[method]
      return answer ? answer(...args) : null
    },
    on(event: string, handler: (p: unknown) => void) {
      ;(handlers[event] ??= []).push(handler)
      return () => {
        handlers[event] = handlers[event].filter((h) => h !== handler)
      }
    },
    window(op: string) {
      fake.ops.push(op)
    },
  }
}

async function open(theme = 'blue'): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' })
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.addInitScript(installFakeBridge, theme)
  await page.goto(server.url)
  await page.locator('.server-card .server-status.status-online').waitFor()
  return { page, errors }
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as FakeWindow).fake.calls.map((c) => c[0]))
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as FakeWindow).fake.emit(e as string, p), [event, payload])

describe('inside the desktop window', () => {
  for (const theme of ['blue', 'light']) {
    test(`populated pages in the "${theme}" theme`, async () => {
      const { page, errors } = await open(theme)
      expect(await page.getAttribute('html', 'data-theme')).toBe(theme)
      expect(await page.locator('.preview-note').count()).toBe(0)
      expect(await page.locator('.sidebar-version').innerText()).toBe('v1.0.0')
      expect(await page.locator('.nav-badge').innerText()).toBe('4')
      for (const p of PAGES) {
        await page.click(`.sidebar [data-page="${p.id}"]`)
        await expect.poll(() => page.locator('.page-title').innerText()).toBe(p.title)
        if (p.id === 'diagnostics') {
          await page.click('[data-action="diagnose"]')
          await page.locator('.check-row').nth(4).waitFor()
        }
        await page.screenshot({ path: shotPath(`shell-${theme}-${p.id}`), fullPage: false })
        // Long pages: also the end of the scrolled content.
        const scrolled = await page.locator('.content').evaluate((el) => {
          el.scrollTop = el.scrollHeight
          return el.scrollTop > 0
        })
        if (scrolled) await page.screenshot({ path: shotPath(`shell-${theme}-${p.id}-end`), fullPage: false })
      }
      expect(errors).toEqual([])
      await page.close()
    })
  }

  test('figures, cards and tables show the snapshot', async () => {
    const { page } = await open()
    expect(await page.locator('.banner-title').innerText()).toBe('连接已建立，服务触手可及')
    expect(await page.locator('.figure-value').first().innerText()).toBe('3/ 4')
    expect(await page.locator('.figure-value').nth(2).innerText()).toBe('2.0GB')
    const durationText = await page.locator('.figure-value.mono').innerText()
    expect(durationText).toMatch(/^01:02:0[3-9]$/)
    const vip2 = page.locator('[data-group="vip2"]')
    expect(await vip2.locator('.server-error').innerText()).toBe('认证失败：Token 无效或已过期')
    expect(await vip2.locator('[data-action="group-connect"]').innerText()).toBe('连接')
    const vip1 = page.locator('[data-group="vip1"]')
    expect(await vip1.locator('[data-action="group-connect"]').innerText()).toBe('断开')
    expect(await vip1.locator('.spinning').count()).toBe(1)

    await page.click('.sidebar [data-page="tunnels"]')
    expect(await page.locator('tbody tr').count()).toBe(4)
    await page.fill('.search-box input', '3102')
    await expect.poll(() => page.locator('tbody tr').count()).toBe(2)
    expect(await page.locator('tbody tr').nth(1).innerText()).toContain('未命名隧道')

    await page.click('.sidebar [data-page="stats"]')
    const rows = page.locator('[data-visit]')
    expect(await rows.count()).toBe(3)
    // Newest first: the visit without an address, then the blocked one (already a rule), then the first.
    expect(await rows.nth(0).innerText()).toContain('未知')
    expect(await rows.nth(0).locator('button').count()).toBe(0)
    expect(await rows.nth(1).locator('button').count()).toBe(0)
    expect(await rows.nth(2).locator('button').innerText()).toBe('拦截')
    await page.close()
  })

  test('a card button runs Disconnect, reads the snapshot back and the window operations reach the bridge', async () => {
    const { page } = await open()
    await page.locator('[data-group="novip"] [data-action="group-connect"]').click()
    await expect.poll(() => page.locator('[data-group="novip"] .server-status').innerText()).toContain('未连接')
    const made = await calls(page)
    expect(made.slice(-2)).toEqual(['Disconnect', 'GetSnapshot'])

    await page.click('button[aria-label="最小化"]')
    await page.click('button[aria-label="最大化或还原"]')
    await page.click('button[aria-label="关闭窗口"]')
    await page.dblclick('.titlebar-title')
    const ops = await page.evaluate(() => (window as unknown as FakeWindow).fake.ops)
    expect(ops.filter((o) => o !== 'startDrag')).toEqual(['minimise', 'toggleMaximise', 'close', 'toggleMaximise'])
    expect(ops).toContain('startDrag')
    await page.close()
  })

  test('update dialog opens on the pushed state and sends the answers', async () => {
    const { page } = await open()
    const base = { version: '1.0.0', supported: true, newVersion: '1.1.0', mode: 'manual', progress: -1, message: '' }
    await emit(page, 'update:status', { ...base, phase: 'confirm', dialog: true, message: '发现新版本 1.1.0，请在弹窗中确认' })
    const dialog = page.locator('dialog.update-dialog')
    await dialog.waitFor({ state: 'visible' })
    expect(await dialog.locator('.dialog-title').innerText()).toBe('发现新版本')
    expect(await dialog.locator('.update-versions').innerText()).toBe('1.0.0 → 1.1.0')
    await page.screenshot({ path: shotPath('shell-blue-update-confirm') })

    await page.keyboard.press('Escape')
    await page.keyboard.press('Escape')
    await dialog.locator('button', { hasText: '立即更新' }).click()
    const answers = await page.evaluate(() =>
      (window as unknown as FakeWindow).fake.calls.filter((c) => c[0] === 'RespondToUpdate').map((c) => c[1][0]),
    )
    expect(answers).toEqual([false, false, true])
    expect(await dialog.isVisible()).toBe(true)

    await emit(page, 'update:status', { ...base, phase: 'downloading', dialog: true, progress: 42, message: '正在下载更新…' })
    await expect.poll(() => dialog.locator('.progress-value').innerText()).toBe('42%')
    await page.screenshot({ path: shotPath('shell-blue-update-downloading') })

    await emit(page, 'update:status', { ...base, phase: '', dialog: false, message: '已取消更新' })
    await dialog.waitFor({ state: 'hidden' })
    await page.close()
  })
})
