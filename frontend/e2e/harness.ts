// Serves the built dist on loopback and drives Debian's chromium (never a downloaded browser).

import { createServer, type Server } from 'node:http'
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs'
import { delimiter, extname, join, normalize, resolve, sep } from 'node:path'
import type { AddressInfo } from 'node:net'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser } from 'playwright-core'

const ROOT = fileURLToPath(new URL('..', import.meta.url))
export const DIST = resolve(ROOT, 'dist')
export const SHOTS = resolve(ROOT, 'test-results/screenshots')

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
}

export async function serveDist(): Promise<{ url: string; server: Server; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/index.html is missing: run `npm run build` first')
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path))
    if (!file.startsWith(DIST + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  })
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}/`,
    server,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections()
        server.close(() => ok())
      }),
  }
}

export function findChromium(): string {
  const fromEnv = process.env.CHROMIUM_PATH
  if (fromEnv && existsSync(fromEnv)) return fromEnv
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name)
      if (dir && existsSync(candidate)) return candidate
    }
  }
  if (existsSync('/usr/bin/chromium')) return '/usr/bin/chromium'
  throw new Error('chromium not found on PATH: run scripts/install-deps.sh')
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

export function shotPath(name: string): string {
  mkdirSync(SHOTS, { recursive: true })
  return join(SHOTS, `${name}.png`)
}

export const PAGES = [
  { id: 'dashboard', title: '仪表盘', description: '你的连接，一目了然。' },
  { id: 'tunnels', title: '隧道管理', description: '让本地服务，连接更大的世界。' },
  { id: 'logs', title: '运行日志', description: '每一次连接，都有迹可循。' },
  { id: 'stats', title: '流量统计', description: '了解数据流动，也了解每一次访问。' },
  { id: 'blacklist', title: '访问控制', description: '为你的本地服务，多一层保护。' },
  { id: 'settings', title: '客户端设置', description: '按你的习惯，配置每一个细节。' },
  { id: 'diagnostics', title: '连接诊断', description: '逐项检查，找到连接问题的线索。' },
] as const
