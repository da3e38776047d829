// Pure rules behind the honest states of the interface: which problem is promoted to the top of
// the page, how visits are grouped, which server diagnostics starts with, and the platform texts.

import { coveredByRules } from './cidr'
import type { Check, Group, UpdateStatus, Visit } from './types'

// ---- Problems promoted to the banner, the status bar and the sidebar footer ----

export type AttentionAction = 'token' | 'diagnose'

export interface Attention {
  level: 'error' | 'warn'
  group: string
  /** Short text for the status bar and the sidebar footer. */
  short: string
  title: string
  detail: string
  action: AttentionAction
  actionLabel: string
}

const TOKEN_WORDS = /token|认证|授权|登录失败|鉴权/i

/** The token is what a failed login most often needs. */
export function needsToken(error: string): boolean {
  return TOKEN_WORDS.test(error)
}

/**
 * The most pressing problem among the groups: a group in "error" first, then one that is
 * reconnecting; null when nothing is wrong. The first such group in snapshot order wins; the
 * number of others is mentioned.
 */
export function attention(groups: readonly Group[]): Attention | null {
  const failed = groups.filter((g) => g.status === 'error')
  const retrying = groups.filter((g) => g.status === 'reconnecting')
  const others = (n: number) => (n > 1 ? `（另有 ${n - 1} 个服务器）` : '')
  if (failed.length) {
    const g = failed[0]
    const token = needsToken(g.error)
    return {
      level: 'error',
      group: g.id,
      short: `${g.name} 连接异常`,
      title: token ? `${g.name} 登录失败，请检查 Token` : `${g.name} 连接异常${others(failed.length)}`,
      detail: g.error || '连接已停止，可运行诊断查找原因。',
      action: token ? 'token' : 'diagnose',
      actionLabel: token ? '修改 Token' : '运行诊断',
    }
  }
  if (retrying.length) {
    const g = retrying[0]
    return {
      level: 'warn',
      group: g.id,
      short: `${g.name} 重连中`,
      title: `${g.name} 连接中断，正在重新连接${others(retrying.length)}`,
      detail: g.error || '客户端会按间隔自动重试；长时间未恢复时可运行诊断。',
      action: 'diagnose',
      actionLabel: '运行诊断',
    }
  }
  return null
}

// ---- Visits ----

/** A visit's result; records without the field fall back to their `blocked` flag. */
export function visitResult(v: Visit): string {
  if (v.result) return v.result
  return v.blocked ? 'blocked' : 'accepted'
}

export const VISIT_RESULTS: Record<string, { label: string; tone: string }> = {
  accepted: { label: '已接入', tone: 'mint-text' },
  blocked: { label: '已拦截', tone: 'danger-text' },
  unreachable: { label: '本地服务不可达', tone: 'warn-text' },
}

export function visitLabel(result: string): { label: string; tone: string } {
  return VISIT_RESULTS[result] ?? { label: result, tone: 'muted' }
}

export interface VisitGroup {
  key: string
  ip: string
  target: string
  group: string
  result: string
  count: number
  last: string
}

export interface VisitFilter {
  search: string
  result: string // "all" or a result
}

/**
 * Identical visits (same address, target, server and result) as one row with their count and the
 * time of the latest; the rows newest first. Visits arrive oldest first.
 */
export function groupVisits(visits: readonly Visit[], f: VisitFilter = { search: '', result: 'all' }): VisitGroup[] {
  const needle = f.search.trim().toLowerCase()
  const byKey = new Map<string, VisitGroup>()
  const order: VisitGroup[] = []
  for (const v of visits) {
    const result = visitResult(v)
    if (f.result !== 'all' && f.result !== result) continue
    if (needle && !`${v.ip} ${v.target}`.toLowerCase().includes(needle)) continue
    const key = JSON.stringify([v.ip, v.target, v.group, result])
    let g = byKey.get(key)
    if (!g) {
      g = { key, ip: v.ip, target: v.target, group: v.group, result, count: 0, last: v.time }
      byKey.set(key, g)
    } else {
      order.splice(order.indexOf(g), 1)
    }
    g.count++
    g.last = v.time
    order.push(g)
  }
  return order.reverse()
}

/** "拦截" is offered for a known address that no rule covers yet. */
export function canBlock(rules: readonly string[], ip: string): boolean {
  return ip !== '' && !coveredByRules(rules, ip)
}

// ---- Diagnostics ----

/** The server to check first: the chosen one while it exists, else the first connected, else the first. */
export function defaultDiagTarget(groups: readonly Group[], current: string): string {
  if (groups.some((g) => g.id === current)) return current
  return (groups.find((g) => g.status === 'online') ?? groups[0])?.id ?? current
}

const ADVICE: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^lookup\s*:/i, () => '服务器地址为空：请在设置的「服务器接入点」中填写地址。'],
  [/^lookup (\S+): i\/o timeout/i, (m) => `解析 ${m[1]} 超时：请检查网络连接和 DNS 设置。`],
  [
    /^lookup (\S+):.*(not found|no such host|unknown|Name or service)/i,
    (m) => `找不到服务器 ${m[1]}：请检查地址拼写，或网络的 DNS 设置。`,
  ],
  [/^lookup (\S+):/i, (m) => `无法解析服务器 ${m[1]}：请检查网络连接和 DNS 设置。`],
  [/public key|x509|certificate/i, () => '服务器证书公钥与客户端内置的不一致：请确认地址指向正确的服务器；自建服务端需使用匹配的证书。'],
  [/refused/i, () => '服务器拒绝连接：请确认地址和端口正确，且服务端正在运行。'],
  [/timed? ?out|超时/i, () => '连接超时：请检查网络、防火墙或代理设置。'],
  [/unreachable|不可达/i, () => '网络不可达：请检查网络连接。'],
  [/missing port|端口/i, () => '服务器地址缺少端口：请按 主机:端口 填写，例如 example.com:5432。'],
]

/** A failed check's detail in words a user can act on; null when the detail already is. */
export function checkAdvice(c: Check): string | null {
  if (c.status !== 'fail') return null
  if (/[\u4e00-\u9fff]/.test(c.detail) && !/^lookup/i.test(c.detail)) return null
  for (const [pattern, say] of ADVICE) {
    const m = c.detail.match(pattern)
    if (m) return say(m)
  }
  return null
}

// ---- Platform wording ----

export function platformOf(update: Pick<UpdateStatus, 'platform'>): string {
  return update.platform || 'linux'
}

/** What the update section says when this build cannot update itself. */
export function updateSupportText(update: Pick<UpdateStatus, 'platform' | 'installKind'>): string {
  if (platformOf(update) === 'windows') return '应用内更新支持 Windows x64'
  return '应用内更新支持 Linux x64 的 .deb 安装包和用户目录安装；当前安装方式请通过系统的软件包管理器更新'
}

/** What the confirm step says will happen after "立即更新". */
export function updateConfirmText(update: Pick<UpdateStatus, 'mode' | 'platform' | 'installKind'>): string {
  if (platformOf(update) === 'windows' && update.installKind === 'portable') {
    return '当前为便携版，无法在应用内安装更新：请下载新版本的便携包解压覆盖当前目录，或改用安装包安装。'
  }
  if (update.mode === 'auto') return '确认后将在后台下载并安装，客户端随后自动重启。'
  if (platformOf(update) === 'linux' && update.installKind === 'deb') {
    return '确认后开始下载，安装 .deb 软件包时系统可能要求输入密码，完成后客户端会重新打开。'
  }
  return '确认后开始下载，安装完成后客户端会重新打开。'
}

export function autostartText(platform: string): string {
  return platform === 'windows' ? '登录 Windows 后自动启动客户端' : '登录桌面后自动启动客户端'
}
