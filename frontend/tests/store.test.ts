import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { installTransport } from '../src/bridge'
import { createStore, START_RETRY_MS, TOAST_MS } from '../src/store'
import type { LogEntry } from '../src/types'
import { configWith, deferred, fakeCore, group, settle, snapshotWith } from './helpers'

const live: ReturnType<typeof createStore>[] = []

afterEach(() => {
  live.splice(0).forEach((s) => s.dispose())
  installTransport(null)
  vi.useRealTimers()
})

const log = (id: number, message = `m${id}`): LogEntry => ({
  id,
  time: '2025-03-01T14:05:09+08:00',
  level: 'info',
  group: 'system',
  message,
})

async function started(answers: Parameters<typeof fakeCore>[0] = {}) {
  const core = fakeCore(answers)
  const store = createStore()
  live.push(store)
  await store.start()
  core.calls.length = 0
  return { core, store }
}

describe('start-up', () => {
  test('reads the four records, then subscribes to snapshots', async () => {
    const core = fakeCore({ GetConfig: () => configWith({ theme: 'green' }), GetSnapshot: () => snapshotWith({ upload: 7 }) })
    const store = createStore()
    expect(core.subscribed('snapshot')).toBe(0)
    await store.start()
    expect(core.methods().sort()).toEqual(['GetConfig', 'GetConfigPath', 'GetSnapshot', 'GetUpdateStatus'])
    expect(store.config.value.theme).toBe('green')
    expect(store.snapshot.value.upload).toBe(7)
    expect(store.configPath.value).toBe('/cfg/config.json')
    expect(store.update.value.version).toBe('1.0.0')
    core.emit('snapshot', snapshotWith({ upload: 9 }))
    expect(store.snapshot.value.upload).toBe(9)
    store.dispose()
    core.emit('snapshot', snapshotWith({ upload: 10 }))
    expect(store.snapshot.value.upload).toBe(9)
    expect(core.subscribed('update:status') + core.subscribed('update:toast')).toBe(0)
  })

  test('an "update:status" pushed during the reads wins over the GetUpdateStatus answer', async () => {
    const answer = deferred()
    const core = fakeCore({ GetUpdateStatus: () => answer.promise })
    const store = createStore()
    const starting = store.start()
    await settle()
    core.emit('update:status', { version: '1.0.0', supported: true, phase: 'checking', message: '正在检查更新…' })
    answer.resolve({ version: '1.0.0', supported: true, phase: '' })
    await starting
    expect(store.update.value.phase).toBe('checking')
    expect(store.update.value.message).toBe('正在检查更新…')
  })

  test('a failing read stores nothing, shows its error and does not subscribe to snapshots', async () => {
    const core = fakeCore({
      GetConfig: () => configWith({ theme: 'green' }),
      GetConfigPath: () => {
        throw 'Error: 读取失败'
      },
    })
    const store = createStore()
    await store.start()
    expect(store.config.value.theme).toBe('blue')
    expect(store.toast).toEqual({ text: '读取失败', error: true })
    expect(core.subscribed('snapshot')).toBe(0)
  })

  test('nothing counts as real before the core answers: loading, then ready', async () => {
    const gate = deferred()
    fakeCore({ GetSnapshot: () => gate.promise })
    const store = createStore()
    live.push(store)
    const starting = store.start()
    expect(store.core.value).toBe('loading')
    gate.resolve(snapshotWith({ groups: [group({ status: 'error', error: '认证失败: token 无效' })] }))
    await starting
    expect(store.core.value).toBe('ready')
    expect(store.problem.value?.action).toBe('token')
  })

  test('an unanswered core: unreachable with one toast, the reads retried until they succeed', async () => {
    vi.useFakeTimers()
    let fail = true
    const core = fakeCore({
      GetConfig: () => {
        if (fail) throw new Error('客户端核心没有响应，请确认客户端仍在运行')
        return configWith({ theme: 'green' })
      },
    })
    const store = createStore()
    live.push(store)
    await store.start()
    expect(store.core.value).toBe('unreachable')
    expect(store.lastError.value).toBe('客户端核心没有响应，请确认客户端仍在运行')
    store.closeToast()
    await vi.advanceTimersByTimeAsync(START_RETRY_MS)
    expect(store.core.value).toBe('unreachable')
    expect(store.toast.text).toBe('')
    fail = false
    await vi.advanceTimersByTimeAsync(START_RETRY_MS)
    expect(store.core.value).toBe('ready')
    expect(store.config.value.theme).toBe('green')
    expect(core.subscribed('snapshot')).toBe(1)
  })

  test('a lost link marks the core unreachable; the regained one reloads and keeps one snapshot subscription', async () => {
    const { core, store } = await started()
    core.link(false)
    expect(store.core.value).toBe('unreachable')
    expect(store.problem.value).toBeNull()
    core.table.GetConfig = () => configWith({ accent: 'rose' })
    core.link(true)
    await settle()
    await settle()
    expect(store.core.value).toBe('ready')
    expect(store.config.value.accent).toBe('rose')
    expect(core.subscribed('snapshot')).toBe(1)
  })

  test('"update:toast" shows its text with its error flag', async () => {
    const { core, store } = await started()
    core.emit('update:toast', ['更新失败，请稍后重试或前往官网下载', true])
    expect(store.toast).toEqual({ text: '更新失败，请稍后重试或前往官网下载', error: true })
    core.emit('update:toast', ['正在下载更新 25%', false])
    expect(store.toast).toEqual({ text: '正在下载更新 25%', error: false })
  })
})

describe('runAction', () => {
  test('busy while waiting, then the snapshot is read back at once and the result returned', async () => {
    const gate = deferred<string>()
    const { core, store } = await started({
      ExportLogs: () => gate.promise,
      GetSnapshot: () => snapshotWith({ visitCount: 5 }),
    })
    const running = store.runAction('ExportLogs')
    expect(store.busy.value).toBe('ExportLogs')
    gate.resolve('/tmp/x.txt')
    await expect(running).resolves.toBe('/tmp/x.txt')
    expect(store.busy.value).toBe('')
    expect(core.methods()).toEqual(['ExportLogs', 'GetSnapshot'])
    expect(store.snapshot.value.visitCount).toBe(5)
  })

  test('a failure shows the error toast, returns nothing and reads no snapshot', async () => {
    const { core, store } = await started({
      ConnectAll: () => {
        throw new Error('Error: 服务已关闭')
      },
    })
    await expect(store.runAction('ConnectAll')).resolves.toBeUndefined()
    expect(store.busy.value).toBe('')
    expect(store.toast).toEqual({ text: '服务已关闭', error: true })
    expect(core.methods()).toEqual(['ConnectAll'])
  })
})

describe('toasts', () => {
  test('a newer toast replaces the older one and stays a full 5 s; closing clears it', async () => {
    vi.useFakeTimers()
    fakeCore()
    const store = createStore()
    store.showToast('one')
    vi.advanceTimersByTime(4000)
    store.showToast('two', true)
    vi.advanceTimersByTime(TOAST_MS - 1)
    expect(store.toast).toEqual({ text: 'two', error: true })
    vi.advanceTimersByTime(1)
    expect(store.toast.text).toBe('')
    store.showToast('three')
    store.closeToast()
    expect(store.toast.text).toBe('')
  })
})

describe('connect buttons', () => {
  test.each([
    ['header', (s: ReturnType<typeof createStore>) => s.connectAll(), '先填写并保存 Token，即可连接隧道'],
    ['card', (s: ReturnType<typeof createStore>) => s.connectGroup('novip'), '请先配置 Token'],
  ])('%s without a token: the settings page and a toast, no call', async (_name, press, text) => {
    const { core, store } = await started()
    store.search.value = 'x'
    await press(store)
    expect(core.calls).toEqual([])
    expect(store.page.value).toBe('settings')
    expect(store.search.value).toBe('')
    expect(store.toast).toEqual({ text, error: false })
  })

  test.each([
    ['offline', 'ConnectAll'],
    ['error', 'ConnectAll'],
    ['connecting', 'DisconnectAll'],
    ['reconnecting', 'DisconnectAll'],
    ['online', 'DisconnectAll'],
  ])('header with a group %s runs %s', async (status, method) => {
    const snap = snapshotWith({ groups: [group({ id: 'a' }), group({ id: 'b', status })] })
    const { core, store } = await started({ GetConfig: () => configWith({ token: 't' }), GetSnapshot: () => snap })
    await store.connectAll()
    expect(core.methods()).toEqual([method, 'GetSnapshot'])
  })

  test.each([
    ['error', 'Connect'],
    ['offline', 'Connect'],
    ['reconnecting', 'Disconnect'],
    ['online', 'Disconnect'],
  ])('card of a group %s calls %s with its id', async (status, method) => {
    const snap = snapshotWith({ groups: [group({ id: 'vip1', status })] })
    const { core, store } = await started({ GetConfig: () => configWith({ token: 't' }), GetSnapshot: () => snap })
    await store.connectGroup('vip1')
    expect(core.calls[0]).toEqual([method, ['vip1']])
  })
})

describe('navigate', () => {
  test('clears the search and both filters but keeps the level filter and the pause', async () => {
    const { store } = await started()
    store.search.value = 'nas'
    store.serverFilter.value = 'vip1'
    store.protocolFilter.value = 'UDP'
    store.levelFilter.value = 'warn'
    store.togglePause()
    store.navigate('logs')
    expect([store.page.value, store.search.value, store.serverFilter.value, store.protocolFilter.value]).toEqual([
      'logs',
      '',
      'all',
      'all',
    ])
    expect(store.levelFilter.value).toBe('warn')
    expect(store.logPaused.value).toBe(true)
  })
})

describe('leaving a page', () => {
  test('unsaved edits hold the page until the question is answered', async () => {
    const { store } = await started()
    store.navigate('settings')
    store.unsaved.value = true
    store.themePreview.value = { theme: 'light', accent: 'rose' }
    store.navigate('logs')
    expect(store.page.value).toBe('settings')
    expect(store.pendingPage.value).toBe('logs')
    store.answerLeave(false)
    expect(store.page.value).toBe('settings')
    store.navigate('logs')
    store.answerLeave(true)
    expect(store.page.value).toBe('logs')
    expect(store.unsaved.value).toBe(false)
    expect(store.themePreview.value).toBeNull()
  })

  test('a toast ends with its page; one raised by the move itself stays', async () => {
    const { store } = await started()
    store.showToast('已复制到剪贴板')
    store.navigate('logs')
    expect(store.toast.text).toBe('')
    store.showToast('出错了', true)
    store.navigate('stats')
    expect(store.toast.text).toBe('')
    await store.connectAll()
    expect(store.page.value).toBe('settings')
    expect(store.toast.text).toBe('先填写并保存 Token，即可连接隧道')
  })

  test('the problem action opens the token form or the diagnostics of the failing server', async () => {
    const groups = [group({ id: 'novip', status: 'online' }), group({ id: 'vip1', name: 'VIP 1', status: 'reconnecting' })]
    const { core, store } = await started({ GetSnapshot: () => snapshotWith({ groups }) })
    store.resolveProblem()
    expect(store.page.value).toBe('diagnostics')
    expect(store.diagTarget.value).toBe('vip1')
    core.emit('snapshot', snapshotWith({ groups: [group({ status: 'error', error: '认证失败: token 无效' })] }))
    store.resolveProblem()
    expect(store.page.value).toBe('settings')
  })

  test('diagnostics starts with the first connected server until one is chosen', async () => {
    const groups = [group({ id: 'novip' }), group({ id: 'vip2', status: 'online' })]
    const { store } = await started({ GetSnapshot: () => snapshotWith({ groups }) })
    store.navigate('diagnostics')
    expect(store.diagTarget.value).toBe('vip2')
    store.chooseDiagTarget('novip')
    store.navigate('logs')
    store.navigate('diagnostics')
    expect(store.diagTarget.value).toBe('novip')
  })
})

describe('log pause', () => {
  test('freezes a copy: later snapshots and clearing do not move the page until resumed', async () => {
    const { core, store } = await started({ GetSnapshot: () => snapshotWith({ logs: [log(1), log(2)] }) })
    core.emit('snapshot', snapshotWith({ logs: [log(1), log(2)] }))
    store.togglePause()
    core.emit('snapshot', snapshotWith({ logs: [log(1), log(2), log(3)] }))
    expect(store.shownLogs.value.map((l) => l.id)).toEqual([2, 1])

    core.table.GetSnapshot = () => snapshotWith({ logs: [] })
    await store.clearLogs()
    expect(core.methods()).toEqual(['ClearLogs', 'GetSnapshot'])
    expect(store.shownLogs.value.map((l) => l.id)).toEqual([2, 1])

    // Filters still apply to the frozen copy.
    store.search.value = 'M1'
    expect(store.shownLogs.value.map((l) => l.id)).toEqual([1])
    store.search.value = ''

    store.togglePause()
    expect(store.shownLogs.value).toEqual([])
  })

  test('the frozen copy is a deep copy', async () => {
    const { core, store } = await started()
    const live = snapshotWith({ logs: [log(1, 'before')] })
    core.emit('snapshot', live)
    store.togglePause()
    store.snapshot.value.logs[0].message = 'after'
    expect(store.shownLogs.value[0].message).toBe('before')
  })

  test('export shows "日志已导出" only for a chosen path', async () => {
    const { core, store } = await started({ ExportLogs: () => '' })
    await store.exportLogs()
    expect(store.toast.text).toBe('')
    core.table.ExportLogs = () => '/tmp/lunvar-logs.txt'
    await store.exportLogs()
    expect(store.toast.text).toBe('日志已导出')
  })
})

describe('access rules', () => {
  function rulesCore(initial: string[]) {
    let stored = [...initial]
    return started({
      GetConfig: () => configWith({ blacklist: [...stored] }),
      SetBlacklist: (list) => {
        const l = list as string[]
        if (l.some((r) => r.includes('bad'))) throw new Error(`IP 或 CIDR 格式错误: ${l[l.length - 1]}`)
        stored = l.map((r) => r.trim()).filter((r, i, a) => a.indexOf(r) === i)
        return null
      },
    })
  }

  test('adding trims, appends to the stored list, reads the configuration back and clears the input', async () => {
    const { core, store } = await rulesCore(['192.0.2.1'])
    store.ruleInput.value = '  10.0.0.0/8 '
    await store.addRule(store.ruleInput.value)
    expect(core.calls).toEqual([
      ['SetBlacklist', [['192.0.2.1', '10.0.0.0/8']]],
      ['GetConfig', []],
    ])
    expect(store.config.value.blacklist).toEqual(['192.0.2.1', '10.0.0.0/8'])
    expect(store.ruleInput.value).toBe('')
    expect(store.toast).toEqual({ text: '访问规则已更新', error: false })
  })

  test('a blank input does nothing at all', async () => {
    const { core, store } = await rulesCore([])
    store.ruleInput.value = '   '
    await store.addRule(store.ruleInput.value)
    expect(core.calls).toEqual([])
    expect(store.ruleInput.value).toBe('   ')
  })

  test('a duplicate is sent as typed; the list read back is what the core kept', async () => {
    const { core, store } = await rulesCore(['192.0.2.1'])
    await store.addRule('192.0.2.1')
    expect(core.calls[0]).toEqual(['SetBlacklist', [['192.0.2.1', '192.0.2.1']]])
    expect(store.config.value.blacklist).toEqual(['192.0.2.1'])
  })

  test('an invalid rule: the core error toast, the input emptied, the stored list unchanged', async () => {
    const { core, store } = await rulesCore(['192.0.2.1'])
    store.ruleInput.value = 'bad'
    await store.addRule(store.ruleInput.value)
    expect(store.toast).toEqual({ text: 'IP 或 CIDR 格式错误: bad', error: true })
    expect(store.ruleInput.value).toBe('')
    expect(store.config.value.blacklist).toEqual(['192.0.2.1'])
    expect(core.methods()).toEqual(['SetBlacklist'])
  })

  test('blocking a visitor also empties what was typed in the rule field', async () => {
    const { store } = await rulesCore([])
    store.ruleInput.value = 'half-typed'
    await store.addRule('203.0.113.9')
    expect(store.config.value.blacklist).toEqual(['203.0.113.9'])
    expect(store.ruleInput.value).toBe('')
  })

  test('removing drops every entry equal to the rule and is not a busy action', async () => {
    const { core, store } = await rulesCore(['a', 'b', 'c'])
    store.config.value.blacklist = ['a', 'b', 'a', 'c']
    const removing = store.removeRule('a')
    expect(store.busy.value).toBe('')
    await removing
    expect(core.calls[0]).toEqual(['SetBlacklist', [['b', 'c']]])
  })
})

describe('diagnostics', () => {
  test('running clears old results, is not a busy action and stores the list', async () => {
    const gate = deferred()
    const { core, store } = await started({ Diagnose: () => gate.promise })
    store.diagResults.value = [{ name: 'old', status: 'pass', detail: '', duration: 1 }]
    const running = store.runDiagnostics()
    expect(store.diagRunning.value).toBe(true)
    expect(store.diagResults.value).toEqual([])
    expect(store.busy.value).toBe('')
    gate.resolve([{ name: 'DNS 解析', status: 'pass', detail: '192.0.2.1', duration: 3 }])
    await running
    expect(store.diagRunning.value).toBe(false)
    expect(core.calls).toEqual([['Diagnose', ['novip']]])
    expect(store.diagResults.value).toHaveLength(1)
  })

  test('copying the report sends the text to Copy and confirms', async () => {
    const { core, store } = await started()
    store.diagResults.value = [{ name: 'A', status: 'fail', detail: 'x', duration: 6000 }]
    await store.copyReport()
    expect(core.calls).toEqual([['Copy', ['A: fail\nx (6000 ms)']]])
    expect(store.toast.text).toBe('已复制到剪贴板')
  })
})

describe('derived values', () => {
  beforeEach(() => fakeCore())

  test('counts, names and the sidebar figures follow the snapshot', () => {
    const store = createStore()
    const tunnel = (id: string, online: boolean) => ({ id, group: 'a', name: '', protocol: 'TCP', local: '', public: '', online })
    store.snapshot.value = snapshotWith({
      groups: [
        group({ id: 'a', name: 'A', status: 'online', active: 2, tunnels: [tunnel('a-0', true), tunnel('a-1', false)] }),
        group({ id: 'b', name: 'B', status: 'connecting', active: 1, tunnels: [tunnel('b-0', true)] }),
      ],
    })
    expect(store.onlineGroups.value.map((g) => g.id)).toEqual(['a'])
    expect(store.tunnels.value.map((t) => t.id)).toEqual(['a-0', 'a-1', 'b-0'])
    expect(store.onlineTunnelCount.value).toBe(2)
    expect(store.activeConnections.value).toBe(3)
    expect(store.anyActive.value).toBe(true)
    expect([store.groupName('b'), store.groupName('system'), store.groupName('gone')]).toEqual(['B', '系统', '系统'])
  })
})
