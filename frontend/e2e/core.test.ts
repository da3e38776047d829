// The real interface against the real core: the client in headless mode with
// its web interface, connected to the substitute tunnel server, with a real
// visitor relayed to a local echo service. Runs when the build's programs are
// named by LUNVAR_DESK and LUNVAR_TUNNEL_SERVER (ctest sets them).

import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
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
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      res.resume()
      resolve(res.statusCode ?? 0)
    })
    req.on('error', reject)
    req.end()
  })
}

describe.skipIf(!DESK || !TUNNEL_SERVER)('interface against the headless core', () => {
  let home: string
  let echo: Server
  let tunnelServer: ReturnType<typeof start>
  let desk: ReturnType<typeof start>
  let browser: Browser
  let page: Page
  let publicPort = 0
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

    tunnelServer = start(TUNNEL_SERVER!, ['--listen', '127.0.0.1:0', '--token', 'demo-token', '--tunnel', `tcp:0=127.0.0.1:${echoPort}`], env,
      /listening on 127\.0\.0\.1:(\d+)[\s\S]*tunnel tcp 127\.0\.0\.1:(\d+)/)
    const m = await tunnelServer.found
    publicPort = Number(m[2])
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
    page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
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
})
