// The built interface opened in a plain browser: preview mode.

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { PAGES, launchChromium, serveDist, shotPath } from './harness'

const PREVIEW_NOTE = '界面预览模式 · 运行Lunvar桌面客户端后可使用连接及本地配置功能'
const PREVIEW_MESSAGE = '浏览器仅用于界面预览，请运行Lunvar桌面客户端使用此功能'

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

async function open(width = 1280, height = 800): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width, height }, reducedMotion: 'reduce' })
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  await page.goto(server.url)
  await page.locator('.server-card').first().waitFor()
  return { page, errors }
}

describe('preview mode', () => {
  test('renders the document, four offline servers and the preview note', async () => {
    const { page, errors } = await open()
    expect(await page.title()).toBe('Lunvar客户端')
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN')
    expect(await page.getAttribute('html', 'data-theme')).toBe('blue')

    const cards = page.locator('.server-card')
    await expect.poll(() => cards.count()).toBe(4)
    expect(await cards.locator('.server-title').allInnerTexts()).toEqual(['注册版', 'VIP 1', 'VIP 2', 'VIP 3'])
    for (const status of await cards.locator('.server-status').allInnerTexts()) expect(status.trim()).toBe('未连接')
    expect(await page.locator('.preview-note').innerText()).toBe(PREVIEW_NOTE)
    expect(await page.locator('.statusbar').innerText()).toContain('客户端就绪')
    // No version in preview: no version in the sidebar.
    expect(await page.locator('.sidebar-version').count()).toBe(0)
    expect(errors).toEqual([])
    await page.close()
  })

  test('connect without a token opens the settings page; core-only actions show the preview message', async () => {
    const { page, errors } = await open()
    await page.click('[data-action="connect"]')
    await expect.poll(() => page.locator('.page-title').innerText()).toBe('客户端设置')
    expect(await page.locator('.toast').innerText()).toContain('先填写并保存 Token，即可连接隧道')

    await page.click('[data-action="refresh"]')
    await expect.poll(() => page.locator('.toast').innerText()).toContain(PREVIEW_MESSAGE)
    expect(await page.locator('.toast.error').count()).toBe(1)

    // No window buttons where no window can obey them; the title bar still takes a double click.
    expect(await page.locator('.window-buttons').count()).toBe(0)
    await page.dblclick('.titlebar-title')
    expect(await page.locator('.server-card, .settings').count()).toBeGreaterThan(0)
    expect(errors).toEqual([])
    await page.close()
  })

  for (const theme of ['blue', 'dark', 'light']) {
    test(`visits every page in the "${theme}" theme`, async () => {
      const { page, errors } = await open()
      // Themes change only through a saved configuration, which preview mode cannot do.
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme)
      for (const p of PAGES) {
        await page.click(`.sidebar [data-page="${p.id}"]`)
        await expect.poll(() => page.locator('.page-title').innerText()).toBe(p.title)
        expect(await page.locator('.page-desc').innerText()).toBe(p.description)
        expect(await page.locator('.preview-note').count()).toBe(1)
        expect(await page.locator('.sidebar .nav-item.selected').getAttribute('data-page')).toBe(p.id)
        await page.screenshot({ path: shotPath(`preview-${theme}-${p.id}`), fullPage: false })
      }
      expect(errors).toEqual([])
      await page.close()
    })
  }

  test('"使用文档" opens a new tab without access to this page', async () => {
    const { page } = await open()
    await page.context().route('https://docs.lunvar.example/**', (r) => r.fulfill({ body: 'docs', contentType: 'text/plain' }))
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('[data-action="docs"]')])
    await popup.waitForLoadState()
    expect(popup.url()).toMatch(/^https:\/\/docs\./)
    expect(await popup.evaluate(() => window.opener)).toBeNull()
    await page.close()
  })

  test('switching pages starts at the top, and a confirmation toast ends with its page', async () => {
    const { page } = await open(1280, 600)
    await page.click('.sidebar [data-page="settings"]')
    await page.locator('.content').evaluate((el) => (el.scrollTop = el.scrollHeight))
    expect(await page.locator('.content').evaluate((el) => el.scrollTop)).toBeGreaterThan(0)
    await page.click('.sidebar [data-page="dashboard"]')
    await expect.poll(() => page.locator('.content').evaluate((el) => el.scrollTop)).toBe(0)
    await page.click('[data-action="connect"]')
    await page.locator('.toast').waitFor()
    await page.click('.sidebar [data-page="logs"]')
    await expect.poll(() => page.locator('.toast').count()).toBe(0)
    await page.close()
  })

  test('narrow window: the sidebar shrinks to 180 px', async () => {
    const { page } = await open(1000, 700)
    // The tagline stays on one line.
    const tagline = page.locator('.brand-tagline')
    expect(await tagline.evaluate((el) => el.scrollWidth <= el.parentElement!.parentElement!.clientWidth)).toBe(true)
    expect(await tagline.evaluate((el) => el.getClientRects().length)).toBe(1)
    expect(await page.locator('.sidebar').evaluate((el) => el.getBoundingClientRect().width)).toBe(180)
    expect(await page.locator('.titlebar').evaluate((el) => el.getBoundingClientRect().height)).toBe(36)
    expect(await page.locator('.page-header').evaluate((el) => el.getBoundingClientRect().height)).toBe(91)
    expect(await page.locator('.statusbar').evaluate((el) => el.getBoundingClientRect().height)).toBe(30)
    await page.screenshot({ path: shotPath('preview-blue-narrow') })
    await page.close()
  })
})
