// Headless web mode: no desktop bridge, an access key in the address, JSON over a WebSocket.

import { afterAll, beforeAll, expect, test } from 'vitest'
import type { Browser } from 'playwright-core'
import { launchChromium, serveDist, shotPath } from './harness'
import { attachCore, type CoreStandIn } from './wsserver'

const KEY = 'k3y with spaces&"quotes"'

let browser: Browser
let site: Awaited<ReturnType<typeof serveDist>>
let core: CoreStandIn

const snapshot = {
  groups: [
    { id: 'novip', name: '注册版 </script>', address: 'novip.lunvar.example:5432', status: 'online', error: '', since: Date.now() - 5000, tunnels: [], active: 0 },
  ],
  logs: [],
  visits: [],
  history: [],
  upload: 0,
  download: 0,
  uploadRate: 2048,
  downloadRate: 0,
  visitCount: 0,
  uniqueIPs: 0,
}

beforeAll(async () => {
  site = await serveDist()
  core = attachCore(site.server, KEY, (method) => {
    switch (method) {
      case 'GetConfig':
        return { token: 't', clientId: '', autoReconnect: true, autoConnect: [], theme: 'purple', accent: 'cyan', logLevel: 'info', autostart: false, servers: [], blacklist: [] }
      case 'GetSnapshot':
        return snapshot
      case 'GetConfigPath':
        return '/home/u/.config/LunvarDesk/config.json'
      case 'GetUpdateStatus':
        return { version: '1.0.0', supported: true, phase: '', newVersion: '', mode: '', progress: 0, message: '', dialog: false }
      case 'RefreshTunnels':
        throw new Error('查询隧道失败：网络不可用')
      default:
        return null
    }
  })
  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  for (const p of core?.peers ?? []) p.drop()
  await site?.close()
})

test('the page talks to the core over the socket, gets events and reconnects after a drop', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' })
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(`${site.url}?key=${encodeURIComponent(KEY)}`)

  await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe('purple')
  expect(await page.getAttribute('html', 'data-accent')).toBe('cyan')
  expect(await page.locator('.preview-note').count()).toBe(0)
  expect(await page.locator('.server-title').innerText()).toBe('注册版 </script>')
  expect(core.received.slice(0, 4).map((r) => r.msg.method).sort()).toEqual([
    'GetConfig',
    'GetConfigPath',
    'GetSnapshot',
    'GetUpdateStatus',
  ])
  expect(core.received.slice(0, 4).map((r) => r.msg.id).sort()).toEqual([1, 2, 3, 4])

  // Events: a pushed snapshot replaces the page's state.
  await expect.poll(() => core.peers.length).toBe(1)
  core.emit('snapshot', { ...snapshot, uploadRate: 5 * 1024 * 1024 })
  await expect.poll(() => page.locator('.statusbar-right').innerText()).toContain('5.0 MB/s')
  core.emit('update:toast', ['发现新版本 1.1.0，正在后台更新…', false])
  await expect.poll(() => page.locator('.toast').innerText()).toContain('发现新版本 1.1.0，正在后台更新…')

  // An error reply becomes the error toast.
  await page.click('[data-action="refresh"]')
  await expect.poll(() => page.locator('.toast.error').innerText()).toContain('查询隧道失败：网络不可用')

  // The socket drops: the page connects again by itself, and calls work on the new socket.
  core.peers[0].drop()
  await expect.poll(() => core.connections, { timeout: 6000 }).toBe(2)
  await page.click('.sidebar [data-page="diagnostics"]')
  await page.click('[data-action="diagnose"]')
  await expect.poll(() => core.received.filter((r) => r.conn === 2).map((r) => r.msg.method)).toContain('Diagnose')
  const diagnose = core.received.find((r) => r.msg.method === 'Diagnose')!
  expect(diagnose.msg.args).toEqual(['novip'])
  await page.screenshot({ path: shotPath('web-purple-diagnostics') })
  expect(errors).toEqual([])
  await page.close()
})

test('a wrong key is refused: loading first, then the core is reported unreachable and the page keeps trying', async () => {
  const page = await browser.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  const before = core.connections
  await page.goto(`${site.url}?key=wrong`)
  // Nothing pretends to be real before the core answers.
  await page.locator('[data-core="loading"]').waitFor()
  expect(await page.locator('.server-card').count()).toBe(0)
  expect(await page.locator('[data-status]').innerText()).toContain('正在连接客户端核心')
  expect(await page.locator('body').innerText()).not.toContain('客户端就绪')
  // The reads time out: the banner, one error toast, and the status bar say so.
  await page.locator('[data-core="unreachable"]').waitFor({ timeout: 15_000 })
  expect(await page.locator('.toast.error').innerText()).toContain('客户端核心没有响应')
  expect(await page.locator('[data-status]').innerText()).toContain('无法连接客户端核心')
  await page.screenshot({ path: shotPath('web-unreachable') })
  expect(core.connections).toBe(before)
  expect(await page.locator('.preview-note').count()).toBe(0)
  expect(await page.locator('.window-buttons').count()).toBe(0)
  expect(errors).toEqual([])
  await page.close()
})
