import { describe, expect, test, vi } from 'vitest'
import { MAX_IMPORT_BYTES, TOO_LARGE_MESSAGE, logsText, uploadImport } from '../src/files'

describe('browser import and export', () => {
  test('a file over 1 MiB is refused before anything is sent', async () => {
    const send = vi.fn()
    await expect(uploadImport(new Blob([new Uint8Array(MAX_IMPORT_BYTES + 1)]), send)).rejects.toThrow(TOO_LARGE_MESSAGE)
    expect(send).not.toHaveBeenCalled()
  })

  test('the upload goes to the import address; the core\'s refusal text becomes the error', async () => {
    const send = vi.fn().mockResolvedValueOnce(new Response('{"servers":[]}')).mockResolvedValueOnce(new Response('无法识别配置文件', { status: 400 }))
    await expect(uploadImport(new Blob(['{}']), send)).resolves.toEqual({ servers: [] })
    expect(send.mock.calls[0][0]).toMatch(/^\/import\?key=/)
    expect(send.mock.calls[0][1].method).toBe('POST')
    await expect(uploadImport(new Blob(['x']), send)).rejects.toThrow('无法识别配置文件')
  })

  test('a core that cannot be reached says so', async () => {
    const send = vi.fn().mockRejectedValue(new TypeError('Failed to fetch'))
    await expect(uploadImport(new Blob(['{}']), send)).rejects.toThrow('无法连接客户端核心，导入未完成')
  })

  test('the log file has the desktop export\'s lines', () => {
    expect(logsText([{ id: 1, time: 't', level: 'warn', group: 'vip1', message: 'm' }])).toBe('t [warn] [vip1] m\n')
  })
})
