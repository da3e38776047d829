// Contrast of everything readable, in every theme × accent: text at least 4.5:1 against what it
// is drawn on (3:1 for large text), icons at least 3:1. Computed in the browser from the
// rendered colours, over the populated pages of the desktop window and the preview pages.

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { installFakeBridge } from './fakebridge'
import { PAGES, launchChromium, serveDist } from './harness'

const THEMES = ['blue', 'purple', 'green', 'dark', 'light']
const ACCENTS = ['blue', 'purple', 'green', 'orange', 'rose', 'cyan']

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

interface Finding {
  text: string
  ratio: number
  need: number
  fg: string
  bg: string
}

// Runs in the page: every visible text run and icon with its contrast and the bar it must meet.
function measure(): Finding[] {
  type RGBA = [number, number, number, number]
  const parse = (c: string): RGBA | null => {
    const m = c.match(/rgba?\(([^)]+)\)/)
    if (!m) return null
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1]
  }
  const over = (top: RGBA, under: RGBA): RGBA => {
    const a = top[3] + under[3] * (1 - top[3])
    if (a === 0) return [0, 0, 0, 0]
    const mix = (i: number) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a
    return [mix(0), mix(1), mix(2), a]
  }
  const lum = (c: RGBA) => {
    const ch = (v: number) => {
      const s = v / 255
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    }
    return 0.2126 * ch(c[0]) + 0.7152 * ch(c[1]) + 0.0722 * ch(c[2])
  }
  const ratio = (a: RGBA, b: RGBA) => {
    const x = lum(a)
    const y = lum(b)
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
  }
  // The colour behind an element: its own background and its ancestors', composited.
  const background = (el: Element): RGBA => {
    const layers: RGBA[] = []
    for (let e: Element | null = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor)
      if (c && c[3] > 0) {
        layers.push(c)
        if (c[3] >= 1) break
      }
    }
    let bg: RGBA = parse(getComputedStyle(document.documentElement).backgroundColor) ?? [255, 255, 255, 1]
    if (bg[3] < 1) bg = over(bg, [255, 255, 255, 1])
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg)
    return bg
  }
  const hex = (c: RGBA) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')
  const visible = (el: Element) => {
    const r = el.getBoundingClientRect()
    if (r.width === 0 || r.height === 0) return false
    for (let e: Element | null = el; e; e = e.parentElement) {
      const s = getComputedStyle(e)
      if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) return false
      // Disabled controls are exempt from the contrast rule.
      if ((e as HTMLButtonElement).disabled) return false
    }
    return true
  }
  const out: Finding[] = []
  const check = (el: Element, text: string, large: boolean, color: string) => {
    const fg = parse(color)
    if (!fg) return
    const bg = background(el)
    const shown = over(fg, bg)
    const r = ratio(shown, bg)
    out.push({ text, ratio: Math.round(r * 100) / 100, need: large ? 3 : 4.5, fg: hex(shown), bg: hex(bg) })
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
  const seen = new Set<Element>()
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement
    const text = (n.textContent ?? '').trim()
    if (!el || !text || seen.has(el) || el.closest('svg, script, style, option')) continue
    seen.add(el)
    if (!visible(el)) continue
    const s = getComputedStyle(el)
    const size = parseFloat(s.fontSize)
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700)
    check(el, text.slice(0, 40), large, s.color)
  }
  // Icons are drawn in their current colour: 3:1.
  for (const svg of document.querySelectorAll('svg.lucide')) {
    if (!visible(svg)) continue
    check(svg, `[icon ${svg.getAttribute('class')?.split(' ')[1] ?? ''}] in ${svg.parentElement?.className ?? ''}`, true, getComputedStyle(svg).color)
  }
  // Placeholders are hints a user must read too.
  for (const input of document.querySelectorAll('input[placeholder]')) {
    if (!visible(input) || (input as HTMLInputElement).value) continue
    check(input, `[placeholder] ${(input as HTMLInputElement).placeholder}`, false, getComputedStyle(input, '::placeholder').color)
  }
  return out
}

async function sweep(page: Page, where: string, failures: string[]) {
  for (const theme of THEMES) {
    for (const accent of ACCENTS) {
      await page.evaluate(([t, a]) => {
        document.documentElement.dataset.theme = t
        document.documentElement.dataset.accent = a
      }, [theme, accent])
      const found = await page.evaluate(measure)
      // A sweep that finds nothing measures nothing: the page must have been drawn.
      if (found.length < 20) failures.push(`${theme}/${accent} ${where}: only ${found.length} texts measured`)
      for (const f of found) {
        if (f.ratio < f.need) failures.push(`${theme}/${accent} ${where}: "${f.text}" ${f.ratio} < ${f.need} (${f.fg} on ${f.bg})`)
      }
    }
  }
}

describe('contrast in every theme and accent', () => {
  test('every page of the desktop window, populated', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' })
    await page.addInitScript(installFakeBridge, 'blue')
    await page.goto(server.url)
    await page.locator('.server-card .server-status.status-online').waitFor()
    const failures: string[] = []
    for (const p of PAGES) {
      await page.click(`.sidebar [data-page="${p.id}"]`)
      await expect.poll(() => page.locator('.page-title').innerText()).toBe(p.title)
      if (p.id === 'diagnostics') {
        await page.click('[data-action="diagnose"]')
        await page.locator('.check-row').nth(4).waitFor()
      }
      if (p.id === 'settings') await page.click('[data-switch="autostart"]') // the unsaved bar
      await sweep(page, p.id, failures)
      if (p.id === 'settings') {
        await page.click('[data-action="discard"]')
      }
    }
    // A toast and the update dialog over the page.
    await page.click('.sidebar [data-page="dashboard"]')
    await page.evaluate(() =>
      (window as unknown as { fake: { emit(e: string, p: unknown): void } }).fake.emit('update:toast', ['更新失败，请稍后重试', true]),
    )
    await page.evaluate(() =>
      (window as unknown as { fake: { emit(e: string, p: unknown): void } }).fake.emit('update:status', {
        version: '1.0.0',
        supported: true,
        newVersion: '1.1.0',
        mode: 'manual',
        phase: 'confirm',
        progress: -1,
        message: '',
        dialog: true,
      }),
    )
    await page.locator('dialog.update-dialog').waitFor({ state: 'visible' })
    await sweep(page, 'update dialog', failures)
    await page.close()
    expect(failures).toEqual([])
  })

  test('upload and download lines differ in every accent; the diagnostics icon takes the accent', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' })
    await page.goto(server.url)
    await page.locator('.server-card').first().waitFor()
    const problems: string[] = []
    for (const theme of THEMES) {
      for (const accent of ACCENTS) {
        await page.evaluate(([t, a]) => {
          document.documentElement.dataset.theme = t
          document.documentElement.dataset.accent = a
        }, [theme, accent])
        await page.click('.sidebar [data-page="dashboard"]')
        const [up, down] = await page.evaluate(() =>
          ['.chart-upload', '.chart-download'].map((q) => getComputedStyle(document.querySelector(q)!).stroke),
        )
        const rgb = (c: string) => (c.match(/\d+/g) ?? []).slice(0, 3).map(Number)
        const distance = Math.hypot(...rgb(up).map((v, i) => v - rgb(down)[i]))
        if (distance < 80) problems.push(`${theme}/${accent}: upload ${up} and download ${down} look alike`)
        await page.click('.sidebar [data-page="diagnostics"]')
        const [icon, accentText] = await page.evaluate(() => [
          getComputedStyle(document.querySelector('.diagnostics .panel-icon')!).color,
          getComputedStyle(document.querySelector('.eyebrow')!).color,
        ])
        if (icon !== accentText) problems.push(`${theme}/${accent}: diagnostics icon ${icon} is not the accent ${accentText}`)
      }
    }
    await page.close()
    expect(problems).toEqual([])
  })

  test('the preview pages', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' })
    await page.goto(server.url)
    await page.locator('.server-card').first().waitFor()
    const failures: string[] = []
    for (const id of ['dashboard', 'tunnels', 'logs', 'blacklist']) {
      await page.click(`.sidebar [data-page="${id}"]`)
      await sweep(page, `preview ${id}`, failures)
    }
    await page.close()
    expect(failures).toEqual([])
  })
})
