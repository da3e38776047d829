// The `proxy` setting checked as the core checks it on save: "" (none) or
// http:// / socks5:// / socks5h:// with a host and a port 1–65535, optionally
// with user:password@. The texts match the core's, so an error reads the same
// wherever it is caught.

export const PROXY_FORMAT_ERROR = '代理地址格式错误: '
/** The password the core shows in place of the stored one. */
export const MASKED_PASSWORD = '******'

const SCHEMES = ['http', 'socks5', 'socks5h']
// SOCKS5 username/password authentication carries each in 1 to 255 bytes.
const SOCKS_CREDENTIAL_MAX = 255
// The characters a URI may hold (anything else is not an address).
const URI_CHARS = /^[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]*$/
const UNREADABLE = '无法识别，应为 http://主机:端口 或 socks5://主机:端口'

interface Parts {
  scheme: string
  user: string | null
  password: string | null
}

function decode(text: string): string | null {
  try {
    return decodeURIComponent(text)
  } catch {
    return null
  }
}

const byteLength = (text: string) => new TextEncoder().encode(text).length

/** The reason an address is not a proxy address, or its parts. */
function parse(text: string): Parts | string {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):(.*)$/s.exec(text)
  if (!m || !URI_CHARS.test(text)) return UNREADABLE
  const scheme = m[1].toLowerCase()
  if (!SCHEMES.includes(scheme)) return '仅支持 http://、socks5:// 与 socks5h://'
  const rest = m[2]
  if (!rest.startsWith('//')) return '缺少主机名'
  const afterSlashes = rest.slice(2)
  const end = afterSlashes.search(/[/?#]/)
  const authority = end < 0 ? afterSlashes : afterSlashes.slice(0, end)
  const tail = end < 0 ? '' : afterSlashes.slice(end)
  const at = authority.lastIndexOf('@')
  const userinfo = at < 0 ? null : authority.slice(0, at)
  const hostport = authority.slice(at + 1)
  if (userinfo !== null && userinfo.includes('@')) return UNREADABLE
  let host: string
  let port: string | null
  if (hostport.startsWith('[')) {
    const close = hostport.indexOf(']')
    if (close < 0) return UNREADABLE
    host = hostport.slice(1, close)
    const after = hostport.slice(close + 1)
    if (after !== '' && !after.startsWith(':')) return UNREADABLE
    port = after === '' ? null : after.slice(1)
  } else {
    const colon = hostport.indexOf(':')
    host = colon < 0 ? hostport : hostport.slice(0, colon)
    port = colon < 0 ? null : hostport.slice(colon + 1)
    if (host.includes('[') || host.includes(']')) return UNREADABLE
  }
  if (port !== null && !/^\d*$/.test(port)) return UNREADABLE
  if (tail !== '' && tail !== '/') return '不能包含路径、查询或片段'
  const hostText = decode(host)
  if (hostText === null) return UNREADABLE
  if (hostText.trim() === '' || hostText !== hostText.trim()) return '缺少主机名'
  if (port === null || port === '' || port.length > 5 || Number(port) < 1 || Number(port) > 65535) {
    return '端口必须为 1 到 65535 的整数'
  }
  let user: string | null = null
  let password: string | null = null
  if (userinfo !== null) {
    const colon = userinfo.indexOf(':')
    user = decode(colon < 0 ? userinfo : userinfo.slice(0, colon))
    password = colon < 0 ? '' : decode(userinfo.slice(colon + 1))
    if (user === null || password === null) return UNREADABLE
    if (user === '') return '用户名为空'
  }
  if (scheme !== 'http' && user !== null && user !== '') {
    const bad = password === '' || byteLength(user) > SOCKS_CREDENTIAL_MAX || byteLength(password ?? '') > SOCKS_CREDENTIAL_MAX
    if (bad) return 'SOCKS5 的用户名和密码须各为 1 到 255 字节'
  }
  return { scheme, user, password }
}

/**
 * The error the core would give on save, or "" when the value is fine.
 * `stored` is the value GetConfig showed: its masked password stands for the
 * stored one as long as the user name stays the same (the core puts it back).
 */
export function proxyError(text: string, stored = ''): string {
  if (text === '') return ''
  const parts = parse(text)
  if (typeof parts === 'string') return PROXY_FORMAT_ERROR + parts
  if (parts.password === MASKED_PASSWORD) {
    const before = parse(stored)
    const kept = typeof before !== 'string' && before.password === MASKED_PASSWORD && before.user === parts.user
    if (!kept) return PROXY_FORMAT_ERROR + '请重新输入代理密码'
  }
  return ''
}
