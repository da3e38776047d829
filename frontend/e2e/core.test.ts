// The real interface against the real core: the client in headless mode with
// its web interface, connected to the substitute tunnel server, with a real
// visitor relayed to a local echo service. Runs when the build's programs are
// named by LUNVAR_DESK and LUNVAR_TUNNEL_SERVER (ctest sets them).

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs'
import { createServer, connect, type Server } from 'node:net'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { launchChromium, shotPath } from './harness'

const DESK = process.env.LUNVAR_DESK
const TUNNEL_SERVER = process.env.LUNVAR_TUNNEL_SERVER

// Starts a program and resolves with the first stdout match of `pattern`.
function start(cmd: string, args: string[], env: NodeJS.ProcessEnv, pattern: RegExp) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  const found = new Promise<RegExpMatchArray>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} printed no ${pattern}:\n${out}`)), 20_000)
    const onData = (chunk: Buffer) => {
      out += chunk.toString()
      const m = out.match(pattern)
      if (m) {
        clearTimeout(timer)
        resolve(m)
      }
    }
    child.stdout.on('data', onData)
    child.stderr.on('data', onData)
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}:\n${out}`)))
  })
  return { child, found, output: () => out }
}

function stop(child?: ChildProcess) {
  return new Promise<void>((resolve) => {
    if (!child || child.exitCode !== null) return resolve()
    child.once('exit', () => resolve())
    child.kill('SIGTERM')
  })
}

// One visitor through the tunnel: send `size` bytes, count what comes back
// (a refused visitor sees its connection closed or reset).
function visit(port: number, size: number): Promise<number> {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1')
    let back = 0
    socket.on('connect', () => socket.write(Buffer.alloc(size, 7)))
    socket.on('data', (d) => {
      back += d.length
      if (back >= size) {
        socket.end()
        resolve(back)
      }
    })
    socket.on('error', () => resolve(back))
    socket.on('close', () => resolve(back))
    socket.setTimeout(15_000, () => socket.destroy(new Error('visitor timed out')))
  })
}

// The status of one GET with the given headers.
function status(url: string, headers: Record<string, string> = {}): Promise<number> {
  return fetchRaw(url, { headers }).then((r) => r.status)
}

interface RawReply {
  status: number
  headers: Record<string, string | string[] | undefined>
  body: string
}

// One request with an optional body; the whole answer.
function fetchRaw(url: string, o: { method?: string; headers?: Record<string, string>; body?: Buffer | string } = {}): Promise<RawReply> {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: o.method ?? 'GET', headers: o.headers }, (res) => {
      const chunks: Buffer[] = []
      res.on('data', (c: Buffer) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks).toString() }))
    })
    // A refused upload may close the connection before the body is sent.
    req.on('error', (e) => (o.body ? resolve({ status: -1, headers: {}, body: String(e) }) : reject(e)))
    if (o.body) req.write(o.body)
    req.end()
  })
}

// A local port with nothing listening on it.
async function deadPort(): Promise<number> {
  const s = createServer()
  await new Promise<void>((ok) => s.listen(0, '127.0.0.1', ok))
  const port = (s.address() as { port: number }).port
  await new Promise<void>((ok) => s.close(() => ok()))
  return port
}

describe.skipIf(!DESK || !TUNNEL_SERVER)('interface against the headless core', () => {
  let home: string
  let echo: Server
  let tunnelServer: ReturnType<typeof start>
  let desk: ReturnType<typeof start>
  let browser: Browser
  let page: Page
  let publicPort = 0
  let deadPublicPort = 0
  let pageUrl = ''

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'lunvar-core-'))
    echo = createServer((s) => s.pipe(s))
    await new Promise<void>((ok) => echo.listen(0, '127.0.0.1', ok))
    const echoPort = (echo.address() as { port: number }).port
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data') }
    delete env.http_proxy
    delete env.https_proxy
    delete env.all_proxy

    // Two tunnels: one to the echo service, one to a local port where nothing listens.
    const dead = await deadPort()
    tunnelServer = start(
      TUNNEL_SERVER!,
      ['--listen', '127.0.0.1:0', '--token', 'demo-token', '--tunnel', `tcp:0=127.0.0.1:${echoPort}`, '--tunnel', `tcp:0=127.0.0.1:${dead}`],
      env,
      /listening on 127\.0\.0\.1:(\d+)[\s\S]*tunnel tcp 127\.0\.0\.1:(\d+)[\s\S]*tunnel tcp 127\.0\.0\.1:(\d+)/,
    )
    const m = await tunnelServer.found
    publicPort = Number(m[2])
    deadPublicPort = Number(m[3])
    const config = {
      token: 'demo-token',
      autoConnect: ['dev'],
      servers: [{ id: 'dev', name: '开发服务器', address: `127.0.0.1:${m[1]}` }],
    }
    writeFileSync(join(home, 'config.json'), JSON.stringify(config))
    desk = start(DESK!, ['--config', join(home, 'config.json'), '--ui', '127.0.0.1:0'], env, /(http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]+)/)
    const url = (await desk.found)[1]
    pageUrl = url
    browser = await launchChromium()
    const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, acceptDownloads: true })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin })
    page = await context.newPage()
    await page.goto(url)
  }, 60_000)

  afterAll(async () => {
    await browser?.close()
    await stop(desk?.child)
    await stop(tunnelServer?.child)
    await new Promise<void>((ok) => (echo ? echo.close(() => ok()) : ok()))
    rmSync(home, { recursive: true, force: true })
  })

  test('the dashboard shows the connected server and the tunnels page its public address', async () => {
    await expect.poll(() => page.locator('body').innerText(), { timeout: 20_000 }).toContain('已连接')
    await page.screenshot({ path: shotPath('core-dashboard') })
    await page.click('[data-page="tunnels"]')
    await expect.poll(() => page.locator('body').innerText(), { timeout: 10_000 }).toContain(`127.0.0.1:${publicPort}`)
    await page.screenshot({ path: shotPath('core-tunnels') })
  })

  test('requests without the access key or from a foreign origin are refused', async () => {
    const u = new URL(pageUrl)
    expect(await status(`${u.origin}/`)).toBe(403)
    expect(await status(`${u.origin}/?key=wrong`)).toBe(403)
    expect(await status(pageUrl, { Origin: 'http://evil.example' })).toBe(403)
    expect(await status(pageUrl, { Host: `evil.example:${u.port}` })).toBe(403)
    expect(await status(`${u.origin}/ws`, { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' })).toBe(403)
    expect(await status(pageUrl)).toBe(200)
  })

  test('a real transfer through the tunnel moves the traffic chart', async () => {
    await page.click('[data-page="dashboard"]')
    const line = page.locator('.chart-upload').first()
    const before = await line.getAttribute('points')
    expect(await visit(publicPort, 1 << 20)).toBe(1 << 20)
    await expect.poll(async () => line.getAttribute('points'), { timeout: 15_000 }).not.toBe(before)
    await page.screenshot({ path: shotPath('core-chart') })
  })

  test('an invalid rule is refused by the core and nothing is added', async () => {
    await page.click('[data-page="blacklist"]')
    const input = page.getByPlaceholder('例如 192.0.2.1 或 192.0.2.0/24')
    await input.fill('not-an-address')
    await input.press('Enter')
    await expect.poll(() => page.locator('body').innerText(), { timeout: 10_000 }).toContain('IP 或 CIDR 格式错误: not-an-address')
    expect(await page.locator('[data-rule]').count()).toBe(0)
  })

  test('a blocked visitor is refused on its next connection', async () => {
    await page.click('[data-page="blacklist"]')
    const input = page.getByPlaceholder('例如 192.0.2.1 或 192.0.2.0/24')
    await input.fill('127.0.0.1')
    await input.press('Enter')
    await expect.poll(() => page.locator('[data-rule]').count(), { timeout: 10_000 }).toBe(1)
    expect(await visit(publicPort, 1024)).toBeLessThan(1024)
    await page.click('[data-page="stats"]')
    await expect.poll(() => page.locator('body').innerText(), { timeout: 10_000 }).toContain('已拦截')
    await page.screenshot({ path: shotPath('core-stats') })
  })

  test('the tunnel copy button writes to this browser\'s clipboard', async () => {
    await page.click('[data-page="tunnels"]')
    await page.locator(`tr:has-text("127.0.0.1:${publicPort}") button[aria-label="复制公网地址"]`).click()
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 10_000 }).toContain('已复制到剪贴板')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`127.0.0.1:${publicPort}`)
  })

  test('export downloads the file in the browser and import uploads a chosen file', async () => {
    await page.click('[data-page="settings"]')
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-action="export"]')])
    expect(download.suggestedFilename()).toBe('lunvar-config.json')
    const exported = JSON.parse(readFileSync((await download.path())!, 'utf8'))
    expect(exported.servers[0].id).toBe('dev')
    expect(JSON.stringify(exported)).not.toContain('demo-token')

    const file = join(home, 'import.json')
    writeFileSync(file, JSON.stringify({ ...exported, servers: [{ id: 'dev', name: '导入的服务器', address: exported.servers[0].address }] }))
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-action="import"]')])
    await chooser.setFiles(file)
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 10_000 }).toContain('配置已载入预览')
    expect(await page.locator('[data-server="dev"] input').first().inputValue()).toBe('导入的服务器')
    // Not saved: the save bar says so, and leaving asks first.
    expect(await page.locator('[data-save-bar]').innerText()).toContain('有尚未保存的修改')
    await page.click('[data-page="logs"]')
    await page.locator('.leave-dialog [data-action="leave"]').click()
    await expect.poll(() => page.locator('.page-title').innerText()).toBe('运行日志')
    // The log export is a download of this browser too.
    const [logs] = await Promise.all([page.waitForEvent('download'), page.click('[data-action="export-logs"]')])
    expect(logs.suggestedFilename()).toBe('lunvar-logs.txt')
    expect(readFileSync((await logs.path())!, 'utf8')).toMatch(/\[info\] \[/)
  })

  test('export and import keep the access key rule, the 1 MiB limit and the import rules', async () => {
    const u = new URL(pageUrl)
    const key = u.searchParams.get('key')!
    const ok = await fetchRaw(`${u.origin}/export?key=${key}`)
    expect(ok.status).toBe(200)
    expect(ok.headers['content-disposition']).toBe('attachment; filename="lunvar-config.json"')
    expect(ok.body).not.toContain('demo-token')
    expect((await fetchRaw(`${u.origin}/export`)).status).toBe(403)
    expect((await fetchRaw(`${u.origin}/export?key=wrong`)).status).toBe(403)
    expect((await fetchRaw(`${u.origin}/export?key=${key}`, { headers: { Origin: 'http://evil.example' } })).status).toBe(403)
    expect((await fetchRaw(`${u.origin}/import?key=wrong`, { method: 'POST', body: ok.body })).status).toBe(403)

    const imported = await fetchRaw(`${u.origin}/import?key=${key}`, { method: 'POST', body: ok.body })
    expect(imported.status).toBe(200)
    expect(JSON.parse(imported.body).servers[0].id).toBe('dev')
    const junk = await fetchRaw(`${u.origin}/import?key=${key}`, { method: 'POST', body: '\u0000 not a configuration' })
    expect(junk.status).toBe(400)
    expect(junk.body).not.toBe('')
    const big = await fetchRaw(`${u.origin}/import?key=${key}`, { method: 'POST', body: Buffer.alloc((1 << 20) + 1, 32) })
    expect([413, -1]).toContain(big.status)
    if (big.status === 413) expect(big.body).toBe('配置文件超过 1 MB')
    expect((await fetchRaw(`${u.origin}/import?key=${key}`)).status).toBe(405)
  })

  test('a visitor whose local service is dead shows as unreachable', async () => {
    // The earlier test blocked this machine: lift the rule first.
    await page.click('[data-page="blacklist"]')
    while ((await page.locator('[data-rule]').count()) > 0) {
      const before = await page.locator('[data-rule]').count()
      await page.locator('[data-rule] button[aria-label="移除规则"]').first().click()
      await expect.poll(() => page.locator('[data-rule]').count(), { timeout: 10_000 }).toBeLessThan(before)
    }
    await page.click('[data-page="stats"]')
    await visit(deadPublicPort, 16)
    const dead = page.locator('[data-visit][data-result="unreachable"]')
    await dead.first().waitFor({ timeout: 15_000 })
    expect(await dead.first().innerText()).toContain('本地服务不可达')
    await page.click('[data-page="tunnels"]')
    await expect.poll(() => page.locator('[data-local-error]').count(), { timeout: 10_000 }).toBeGreaterThan(0)
    await page.screenshot({ path: shotPath('core-dead-local') })
  })
})

describe.skipIf(!DESK || !TUNNEL_SERVER)('the states that matter, against the headless core', () => {
  let home: string
  let tunnelServer: ReturnType<typeof start>
  let desk: ReturnType<typeof start>
  let browser: Browser
  let page: Page

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'lunvar-states-'))
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data') }
    delete env.http_proxy
    delete env.https_proxy
    delete env.all_proxy
    tunnelServer = start(TUNNEL_SERVER!, ['--listen', '127.0.0.1:0', '--token', 'demo-token', '--tunnel', 'tcp:0=127.0.0.1:9'], env, /listening on 127\.0\.0\.1:(\d+)/)
    const m = await tunnelServer.found
    const gone = await deadPort()
    // A token the server refuses, and a second server where nothing listens.
    const config = {
      token: 'wrong-token',
      autoConnect: ['dev', 'gone'],
      servers: [
        { id: 'dev', name: '开发服务器', address: `127.0.0.1:${m[1]}` },
        { id: 'gone', name: '失联服务器', address: `127.0.0.1:${gone}` },
      ],
    }
    writeFileSync(join(home, 'config.json'), JSON.stringify(config))
    desk = start(DESK!, ['--config', join(home, 'config.json'), '--ui', '127.0.0.1:0'], env, /(http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]+)/)
    const url = (await desk.found)[1]
    browser = await launchChromium()
    page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
    await page.goto(url)
  }, 60_000)

  afterAll(async () => {
    await browser?.close()
    await stop(desk?.child)
    await stop(tunnelServer?.child)
    rmSync(home, { recursive: true, force: true })
  })

  test('a refused token is promoted to the banner, the status bar and the sidebar with the way to fix it', async () => {
    const banner = page.locator('[data-banner="problem"]')
    await banner.waitFor({ timeout: 20_000 })
    await expect.poll(() => banner.locator('.banner-title').innerText(), { timeout: 20_000 }).toBe('开发服务器 登录失败，请检查 Token')
    expect(await page.locator('body').innerText()).not.toContain('READY WHEN YOU ARE')
    expect(await page.locator('[data-status]').innerText()).toContain('开发服务器 连接异常')
    expect(await page.locator('[data-sidebar-problem]').innerText()).toContain('修改 Token')
    await page.screenshot({ path: shotPath('core-wrong-token') })
    await banner.locator('[data-action="resolve"]').click()
    await expect.poll(() => page.locator('.page-title').innerText()).toBe('客户端设置')
  })

  test('an unreachable server reconnects without claiming a secure connection; diagnostics explain it', async () => {
    await page.click('[data-page="dashboard"]')
    const card = page.locator('[data-group="gone"]')
    await expect.poll(() => card.locator('.server-status').innerText(), { timeout: 20_000 }).toMatch(/重连中|连接中/)
    expect(await card.locator('.server-tls').innerText()).not.toContain('TLS 安全连接')
    await page.click('[data-page="diagnostics"]')
    await page.selectOption('select[aria-label="诊断目标"]', 'gone')
    await page.click('[data-action="diagnose"]')
    const tcp = page.locator('.check-row', { hasText: '服务器 TCP' })
    await tcp.waitFor({ timeout: 30_000 })
    expect(await tcp.getAttribute('data-check')).toBe('fail')
    await page.screenshot({ path: shotPath('core-unreachable-server') })
  })

  test('when the core ends the page says so and keeps retrying', async () => {
    await stop(desk.child)
    const banner = page.locator('[data-core="unreachable"]')
    await banner.waitFor({ timeout: 20_000 })
    expect(await banner.innerText()).toContain('无法连接客户端核心')
    expect(await page.locator('[data-status]').innerText()).toContain('无法连接客户端核心')
    await page.screenshot({ path: shotPath('core-gone') })
  })
})
