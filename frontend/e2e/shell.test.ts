// The built interface with a stand-in for the desktop window's bridge: populated pages,
// the action runner, pushed events and the update dialog.

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { PAGES, launchChromium, serveDist, shotPath } from './harness'
import { installFakeBridge, type FakeWindow } from './fakebridge'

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
      expect(await page.locator('.nav-badge').innerText()).toBe('5')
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
    // The failed login of VIP 2 is promoted above the fold, with the way to fix it.
    const banner = page.locator('[data-banner="problem"]')
    expect(await banner.locator('.banner-title').innerText()).toBe('VIP 2 登录失败，请检查 Token')
    expect(await banner.locator('.banner-detail').innerText()).toBe('认证失败：Token 无效或已过期')
    expect(await page.locator('[data-status]').innerText()).toContain('VIP 2 连接异常')
    expect(await page.locator('[data-sidebar-problem]').innerText()).toContain('修改 Token')
    expect(await page.locator('.figure-value').first().innerText()).toBe('4/ 5')
    expect(await page.locator('.figure-value').nth(2).innerText()).toBe('2.0GB')
    const durationText = await page.locator('.figure-value.mono').innerText()
    expect(durationText).toMatch(/^01:02:0[3-9]$/)
    const vip2 = page.locator('[data-group="vip2"]')
    expect(await vip2.locator('.server-error').innerText()).toBe('认证失败：Token 无效或已过期')
    expect(await vip2.locator('[data-action="group-connect"]').innerText()).toBe('连接')
    const vip1 = page.locator('[data-group="vip1"]')
    expect(await vip1.locator('[data-action="group-connect"]').innerText()).toBe('断开')
    expect(await vip1.locator('.spinning').count()).toBe(1)
    // Only the online card claims a secure connection.
    expect(await vip1.locator('.server-tls').innerText()).toBe('连接中断，等待重连')
    expect(await page.locator('[data-group="novip"] .server-tls').innerText()).toBe('TLS 安全连接')
    expect(await page.locator('[data-group="novip"] .server-line').innerText()).toBe('4 条隧道 · 加密传输中 · 1 条本地服务无法连接')

    await page.click('.sidebar [data-page="tunnels"]')
    expect(await page.locator('tbody tr').count()).toBe(5)
    // The tunnel whose local service refuses shows it on its row.
    expect(await page.locator('[data-tunnel="novip-3"] [data-local-error]').innerText()).toContain('connection refused')
    expect(await page.locator('[data-tunnel="novip-3"]').innerText()).toContain('本地服务异常')
    await page.fill('.search-box input', '3102')
    await expect.poll(() => page.locator('tbody tr').count()).toBe(3)
    expect(await page.locator('tbody tr').nth(1).innerText()).toContain('未命名隧道')

    await page.click('.sidebar [data-page="stats"]')
    const rows = page.locator('[data-visit]')
    expect(await rows.count()).toBe(5)
    // Newest first, identical visits merged; no "拦截" where the /24 rule already covers the address.
    const texts = await rows.allInnerTexts()
    expect(texts[0]).toContain('198.51.100.99')
    expect(texts[1]).toMatch(/203\.0\.113\.40[\s\S]*本地服务不可达[\s\S]*×2/)
    expect(texts[2]).toContain('未知')
    expect(await rows.nth(0).locator('button').count()).toBe(0)
    expect(await rows.nth(1).locator('button').innerText()).toBe('拦截')
    expect(await rows.nth(2).locator('button').count()).toBe(0)
    expect(await rows.nth(3).locator('button').count()).toBe(0)
    expect(await rows.nth(4).locator('button').innerText()).toBe('拦截')
    await page.selectOption('select[aria-label="访问结果"]', 'unreachable')
    await expect.poll(() => rows.count()).toBe(1)
    await page.selectOption('select[aria-label="访问结果"]', 'all')
    await page.fill('input[aria-label="筛选访问记录"]', '198.51')
    await expect.poll(() => rows.count()).toBe(2)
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

    // The waiting phases are never an empty dialog.
    for (const [phase, text] of [['checking', '正在检查新版本…'], ['installing', '正在安装更新']]) {
      await emit(page, 'update:status', { ...base, phase, dialog: true })
      await expect.poll(() => dialog.locator('.update-waiting').innerText()).toContain(text)
      expect(await dialog.locator('.update-waiting .spinning').count()).toBe(1)
    }
    await page.screenshot({ path: shotPath('shell-blue-update-installing') })

    await emit(page, 'update:status', { ...base, phase: '', dialog: false, message: '已取消更新' })
    await dialog.waitFor({ state: 'hidden' })
    await page.close()
  })
})
