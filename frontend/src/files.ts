// Files in web mode: the browser downloads exports and uploads imports itself, through the
// headless server's export and import addresses (the same access key as the page).

import { accessKey } from './bridge'
import type { LogEntry } from './types'

/** The most an import may weigh, as on the desktop. */
export const MAX_IMPORT_BYTES = 1 << 20
export const TOO_LARGE_MESSAGE = '配置文件超过 1 MB'

export function exportUrl(key = accessKey()): string {
  return `/export?key=${encodeURIComponent(key)}`
}

export function importUrl(key = accessKey()): string {
  return `/import?key=${encodeURIComponent(key)}`
}

/** Starts the browser's download of `href` under `name`. */
export function download(href: string, name: string): void {
  const a = document.createElement('a')
  a.href = href
  a.download = name
  a.rel = 'noopener'
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
}

/** The log lines as the desktop export writes them. */
export function logsText(logs: readonly LogEntry[]): string {
  return logs.map((l) => `${l.time} [${l.level}] [${l.group}] ${l.message}\n`).join('')
}

export function downloadText(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }))
  download(url, name)
  setTimeout(() => URL.revokeObjectURL(url), 10_000)
}

/** Lets the user choose one file; resolves with null when the choice is cancelled. */
export function chooseFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.accept = accept
    input.style.display = 'none'
    input.addEventListener('change', () => {
      resolve(input.files?.[0] ?? null)
      input.remove()
    })
    input.addEventListener('cancel', () => {
      resolve(null)
      input.remove()
    })
    document.body.appendChild(input)
    input.click()
  })
}

/** Sends a chosen file to the core's import; resolves with the preview configuration. */
export async function uploadImport(file: Blob, send: typeof fetch = fetch): Promise<unknown> {
  if (file.size > MAX_IMPORT_BYTES) throw new Error(TOO_LARGE_MESSAGE)
  let res: Response
  try {
    res = await send(importUrl(), { method: 'POST', body: file, credentials: 'same-origin' })
  } catch {
    throw new Error('无法连接客户端核心，导入未完成')
  }
  const text = await res.text()
  if (!res.ok) throw new Error(text || `导入失败（${res.status}）`)
  return JSON.parse(text)
}
