// A minimal WebSocket endpoint (text frames only) on the same server as dist/, standing in
// for the headless core: enough to prove the page's JSON protocol in a real browser.

import { createHash } from 'node:crypto'
import type { IncomingMessage, Server } from 'node:http'
import type { Duplex } from 'node:stream'

export interface Peer {
  send(msg: unknown): void
  drop(): void
}

export interface CoreStandIn {
  /** Messages received from the page, in order, with the connection they came on. */
  received: { conn: number; msg: { id: number; method: string; args: unknown[] } }[]
  connections: number
  peers: Peer[]
  emit(event: string, payload: unknown): void
}

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'

function frame(text: string): Buffer {
  const body = Buffer.from(text, 'utf8')
  const n = body.length
  const head = n < 126 ? Buffer.from([0x81, n]) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10)
  if (n >= 126 && n < 65536) {
    head[0] = 0x81
    head[1] = 126
    head.writeUInt16BE(n, 2)
  } else if (n >= 65536) {
    head[0] = 0x81
    head[1] = 127
    head.writeBigUInt64BE(BigInt(n), 2)
  }
  return Buffer.concat([head, body])
}

/** Splits complete client frames off the buffer; gives their texts and opcodes. */
function parse(buf: Buffer): { frames: { op: number; text: string }[]; rest: Buffer } {
  const frames: { op: number; text: string }[] = []
  let off = 0
  while (buf.length - off >= 2) {
    const op = buf[off] & 0x0f
    let len = buf[off + 1] & 0x7f
    let p = off + 2
    if (len === 126) {
      if (buf.length < p + 2) break
      len = buf.readUInt16BE(p)
      p += 2
    } else if (len === 127) {
      if (buf.length < p + 8) break
      len = Number(buf.readBigUInt64BE(p))
      p += 8
    }
    if (buf.length < p + 4 + len) break
    const mask = buf.subarray(p, p + 4)
    const data = Buffer.from(buf.subarray(p + 4, p + 4 + len))
    for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4]
    frames.push({ op, text: data.toString('utf8') })
    off = p + 4 + len
  }
  return { frames, rest: buf.subarray(off) }
}

export function attachCore(
  server: Server,
  key: string,
  answer: (method: string, args: unknown[]) => unknown,
): CoreStandIn {
  const core: CoreStandIn = {
    received: [],
    connections: 0,
    peers: [],
    emit(event, payload) {
      for (const p of core.peers) p.send({ event, payload })
    },
  }
  server.on('upgrade', (req: IncomingMessage, socket: Duplex) => {
    const url = new URL(req.url ?? '/', 'http://x')
    if (url.pathname !== '/ws' || url.searchParams.get('key') !== key) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n')
      return
    }
    const accept = createHash('sha1')
      .update(String(req.headers['sec-websocket-key']) + GUID)
      .digest('base64')
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    )
    const conn = ++core.connections
    const peer: Peer = {
      send: (msg) => socket.write(frame(JSON.stringify(msg))),
      drop: () => socket.destroy(),
    }
    core.peers.push(peer)
    socket.on('close', () => (core.peers = core.peers.filter((p) => p !== peer)))
    socket.on('error', () => {})
    let pending: Buffer = Buffer.alloc(0)
    socket.on('data', async (chunk: Buffer) => {
      const { frames, rest } = parse(Buffer.concat([pending, chunk]))
      pending = rest
      for (const f of frames) {
        if (f.op === 8) {
          socket.end()
          return
        }
        if (f.op !== 1) continue
        const msg = JSON.parse(f.text)
        core.received.push({ conn, msg })
        try {
          peer.send({ id: msg.id, result: (await answer(msg.method, msg.args)) ?? null })
        } catch (err) {
          peer.send({ id: msg.id, error: err instanceof Error ? err.message : String(err) })
        }
      }
    })
  })
  return core
}
