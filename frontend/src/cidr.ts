// Whether an access rule (a single address or a CIDR network, IPv4 or IPv6) covers an address.
// Used to offer "拦截" only for visitors no rule refuses yet; the core stays the judge of rules.

/** The address as a big integer and its width in bits; null when it is not an IP address. */
export function parseAddress(text: string): { value: bigint; bits: 32 | 128 } | null {
  const t = text.trim()
  if (t.includes(':')) {
    const v = parseIPv6(t)
    if (v === null) return null
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address.
    if (v >> 32n === 0xffffn) return { value: v & 0xffffffffn, bits: 32 }
    return { value: v, bits: 128 }
  }
  const v = parseIPv4(t)
  return v === null ? null : { value: v, bits: 32 }
}

function parseIPv4(text: string): bigint | null {
  const parts = text.split('.')
  if (parts.length !== 4) return null
  let value = 0n
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p) || Number(p) > 255) return null
    value = (value << 8n) | BigInt(Number(p))
  }
  return value
}

function parseIPv6(text: string): bigint | null {
  let t = text
  const zone = t.indexOf('%')
  if (zone >= 0) t = t.slice(0, zone)
  let tail: bigint | null = null
  const lastColon = t.lastIndexOf(':')
  if (t.slice(lastColon + 1).includes('.')) {
    tail = parseIPv4(t.slice(lastColon + 1))
    if (tail === null) return null
    t = `${t.slice(0, lastColon + 1)}0:0`
  }
  const halves = t.split('::')
  if (halves.length > 2) return null
  const words = (s: string) => (s === '' ? [] : s.split(':'))
  const head = words(halves[0])
  const rest = halves.length === 2 ? words(halves[1]) : []
  const missing = 8 - head.length - rest.length
  if (halves.length === 1 ? missing !== 0 : missing < 1) return null
  const all = [...head, ...Array<string>(halves.length === 2 ? missing : 0).fill('0'), ...rest]
  let value = 0n
  for (const w of all) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(w)) return null
    value = (value << 16n) | BigInt(parseInt(w, 16))
  }
  if (tail !== null) value = (value & ~0xffffffffn) | tail
  return value
}

/** Whether `rule` ("192.0.2.1", "192.0.2.0/24", "2001:db8::/32", …) covers `address`. */
export function ruleCovers(rule: string, address: string): boolean {
  const ip = parseAddress(address)
  if (!ip) return false
  const [base, prefixText] = rule.trim().split('/', 2)
  const net = parseAddress(base)
  if (!net || net.bits !== ip.bits) return false
  let prefix: number = net.bits
  if (prefixText !== undefined) {
    if (!/^\d{1,3}$/.test(prefixText)) return false
    // A mapped IPv6 network is written with the IPv6 prefix length.
    const raw = Number(prefixText)
    prefix = base.includes(':') && net.bits === 32 ? raw - 96 : raw
    if (prefix < 0 || prefix > net.bits) return false
  }
  const shift = BigInt(net.bits - prefix)
  return net.value >> shift === ip.value >> shift
}

/** Whether any of the rules covers the address. */
export function coveredByRules(rules: readonly string[], address: string): boolean {
  return rules.some((r) => ruleCovers(r, address))
}
