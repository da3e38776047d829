// State of the root view and the operations every page uses.

import { computed, inject, reactive, ref, type InjectionKey } from 'vue'
import { bridgeMode, callApp, errorText, isPreview, onEvent, onLink } from './bridge'
import { cloneJson, defaultConfig, emptySnapshot, initialUpdateStatus } from './defaults'
import { onlineDuration, stripErrorPrefix } from './format'
import { recordTunnelRates, topTunnels, withTraffic, type TunnelHistory } from './traffic'
import {
  allTunnels,
  diagnosticsReport,
  filterLogs,
  filterTunnels,
  isActive,
  type PageId,
} from './logic'
import { downloadText, logsText } from './files'
import { attention, defaultDiagTarget } from './status'
import type { Check, Config, LogEntry, ServerLatency, Snapshot, UpdateStatus } from './types'

export const TOAST_MS = 5000
/** After a failed start-up read, the reads are tried again this much later. */
export const START_RETRY_MS = 3000

/** Whether the core has answered: nothing is shown as real before it has. */
export type CoreState = 'loading' | 'ready' | 'unreachable'

/** The label of a pressed control while its action runs. */
export const BUSY_LABELS: Record<string, string> = {
  ConnectAll: '正在连接…',
  DisconnectAll: '正在断开…',
  RefreshTunnels: '正在刷新…',
  ExportLogs: '正在导出…',
  ClearLogs: '正在清空…',
  Connect: '连接中…',
  Disconnect: '断开中…',
}

/** Lists of a snapshot are never null on the wire; this keeps a stray one from breaking a page. */
export function normalizeSnapshot(raw: unknown): Snapshot {
  const s = { ...emptySnapshot(), ...((raw ?? {}) as Partial<Snapshot>) }
  s.groups = (s.groups ?? []).map((g) => ({ ...g, tunnels: (g.tunnels ?? []).map(withTraffic) }))
  s.logs = s.logs ?? []
  s.visits = s.visits ?? []
  s.history = s.history ?? []
  return s
}

export function normalizeConfig(raw: unknown): Config {
  const c = { ...defaultConfig(), ...((raw ?? {}) as Partial<Config>) }
  c.servers = c.servers ?? []
  c.blacklist = c.blacklist ?? []
  c.autoConnect = c.autoConnect ?? []
  return c
}

export function normalizeUpdate(raw: unknown): UpdateStatus {
  return { ...initialUpdateStatus(), ...((raw ?? {}) as Partial<UpdateStatus>) }
}

/** "update:toast" carries a text and an error flag: as a [text, flag] pair, an object or a bare text. */
export function toastArgs(payload: unknown): [string, boolean] {
  if (Array.isArray(payload)) return [String(payload[0] ?? ''), payload[1] === true]
  if (payload && typeof payload === 'object') {
    const o = payload as Record<string, unknown>
    const text = o.message ?? o.text ?? ''
    return [String(text), o.error === true || o.isError === true]
  }
  return [String(payload ?? ''), false]
}

export function createStore() {
  const config = ref<Config>(defaultConfig())
  const snapshot = ref<Snapshot>(emptySnapshot())
  const configPath = ref('')
  const update = ref<UpdateStatus>(initialUpdateStatus())
  const page = ref<PageId>('dashboard')
  const busy = ref('')
  const search = ref('')
  const serverFilter = ref('all')
  const protocolFilter = ref('all')
  const levelFilter = ref('all')
  const logPaused = ref(false)
  const frozenLogs = ref<LogEntry[]>([])
  const ruleInput = ref('')
  const diagTarget = ref('novip')
  const diagPicked = ref(false)
  const diagRunning = ref(false)
  const diagResults = ref<Check[]>([])
  const tunnelHistory = ref<TunnelHistory>({})
  const latency = ref<ServerLatency[]>([])
  const measuring = ref(false)
  const toast = reactive({ text: '', error: false })
  const now = ref(Date.now())
  const preview = isPreview()
  const mode = bridgeMode()
  const core = ref<CoreState>(preview ? 'ready' : 'loading')
  /** The group whose connect button was pressed, while its action runs. */
  const busyGroup = ref('')
  /** Whether the core's records were read at least once (pages then show them, even during an outage). */
  const snapshotLoaded = ref(false)
  /** A theme and accent shown on screen before they are saved (the settings page's draft). */
  const themePreview = ref<{ theme: string; accent: string } | null>(null)
  /** Set by a page with unsaved edits: leaving it asks first. */
  const unsaved = ref(false)
  /** The page asked for while unsaved edits wait for an answer. */
  const pendingPage = ref<PageId | null>(null)
  /** Why the core could not be read, while it cannot. */
  const lastError = ref('')

  let toastTimer: ReturnType<typeof setTimeout> | null = null
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let snapshotsFollowed = false
  let loading = false
  let clockTimer: ReturnType<typeof setInterval> | null = null
  let unsubscribe: Array<() => void> = []
  let disposed = false

  // Derived values.
  const anyActive = computed(() => snapshot.value.groups.some((g) => isActive(g.status)))
  const onlineGroups = computed(() => snapshot.value.groups.filter((g) => g.status === 'online'))
  const tunnels = computed(() => allTunnels(snapshot.value.groups))
  const onlineTunnelCount = computed(() => tunnels.value.filter((t) => t.online).length)
  const activeConnections = computed(() => snapshot.value.groups.reduce((n, g) => n + g.active, 0))
  const duration = computed(() => onlineDuration(snapshot.value.groups, now.value))
  const shownTunnels = computed(() =>
    filterTunnels(tunnels.value, {
      server: serverFilter.value,
      protocol: protocolFilter.value,
      search: search.value,
    }),
  )
  const shownLogs = computed(() =>
    filterLogs(logPaused.value ? frozenLogs.value : snapshot.value.logs, {
      server: serverFilter.value,
      level: levelFilter.value,
      search: search.value,
    }),
  )
  const hasToken = computed(() => config.value.token !== '')
  const problem = computed(() => (core.value === 'ready' ? attention(snapshot.value.groups) : null))
  const busyLabel = computed(() => BUSY_LABELS[busy.value] ?? '')
  const busiestTunnels = computed(() => topTunnels(tunnels.value))

  function groupName(id: string): string {
    return snapshot.value.groups.find((g) => g.id === id)?.name ?? '系统'
  }

  // Toasts.
  function showToast(text: string, error = false) {
    toast.text = text
    toast.error = error
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = setTimeout(() => {
      toast.text = ''
      toastTimer = null
    }, TOAST_MS)
  }

  function closeToast() {
    toast.text = ''
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = null
  }

  function showError(err: unknown) {
    showToast(stripErrorPrefix(errorText(err)), true)
  }

  // Calls that change the core's state: busy while waiting, the snapshot read back at once.
  async function runAction<T = unknown>(method: string, ...args: unknown[]): Promise<T | undefined> {
    busy.value = method
    try {
      const result = await callApp<T>(method, ...args)
      try {
        snapshot.value = normalizeSnapshot(await callApp('GetSnapshot'))
      } catch (err) {
        showError(err)
      }
      return result
    } catch (err) {
      showError(err)
      return undefined
    } finally {
      busy.value = ''
    }
  }

  async function copyText(text: string) {
    try {
      await callApp('Copy', text)
      showToast('已复制到剪贴板')
    } catch (err) {
      showError(err)
    }
  }

  async function call(method: string, ...args: unknown[]) {
    try {
      await callApp(method, ...args)
    } catch (err) {
      showError(err)
    }
  }

  function navigate(id: PageId) {
    if (unsaved.value && id !== page.value) {
      pendingPage.value = id
      return
    }
    goTo(id)
  }

  /** Answers the leave question: drop the edits and go, or stay. */
  function answerLeave(leave: boolean) {
    const target = pendingPage.value
    pendingPage.value = null
    if (!leave || !target) return
    unsaved.value = false
    goTo(target)
  }

  function goTo(id: PageId) {
    if (id !== page.value) themePreview.value = null
    page.value = id
    search.value = ''
    serverFilter.value = 'all'
    protocolFilter.value = 'all'
    // A toast belongs to the page it was raised on.
    closeToast()
    if (id === 'diagnostics') pickDiagTarget()
  }

  function pickDiagTarget() {
    if (!diagPicked.value) diagTarget.value = defaultDiagTarget(snapshot.value.groups, '')
    else diagTarget.value = defaultDiagTarget(snapshot.value.groups, diagTarget.value)
  }

  function chooseDiagTarget(id: string) {
    diagTarget.value = id
    diagPicked.value = true
  }

  /** The helpful action of a promoted problem: the token form, or diagnostics of that server. */
  function resolveProblem() {
    const p = problem.value
    if (!p) return
    if (p.action === 'token') {
      navigate('settings')
      return
    }
    chooseDiagTarget(p.group)
    navigate('diagnostics')
  }

  // Header and cards.
  function connectAll() {
    if (!hasToken.value) {
      navigate('settings')
      showToast('先填写并保存 Token，即可连接隧道')
      return Promise.resolve(undefined)
    }
    return runAction(anyActive.value ? 'DisconnectAll' : 'ConnectAll')
  }

  function connectGroup(id: string) {
    if (!hasToken.value) {
      navigate('settings')
      showToast('请先配置 Token')
      return Promise.resolve(undefined)
    }
    const group = snapshot.value.groups.find((g) => g.id === id)
    busyGroup.value = id
    return runAction(group && isActive(group.status) ? 'Disconnect' : 'Connect', id).finally(() => {
      busyGroup.value = ''
    })
  }

  function refreshTunnels() {
    return runAction('RefreshTunnels')
  }

  // Logs.
  function togglePause() {
    if (!logPaused.value) frozenLogs.value = cloneJson(snapshot.value.logs)
    logPaused.value = !logPaused.value
  }

  async function exportLogs() {
    if (mode === 'web') {
      // The browser saves the file where its user wants it, not on the core's machine.
      busy.value = 'ExportLogs'
      try {
        downloadText('lunvar-logs.txt', logsText(snapshot.value.logs))
        showToast('日志已导出')
      } finally {
        busy.value = ''
      }
      return
    }
    const path = await runAction<string>('ExportLogs')
    if (path) showToast('日志已导出')
  }

  function clearLogs() {
    return runAction('ClearLogs')
  }

  // Access rules.
  async function setRules(list: string[]) {
    try {
      await callApp('SetBlacklist', list)
      config.value = normalizeConfig(await callApp('GetConfig'))
      showToast('访问规则已更新')
    } catch (err) {
      showError(err)
    }
  }

  async function addRule(text: string) {
    const rule = text.trim()
    if (!rule) return
    try {
      await setRules([...config.value.blacklist, rule])
    } finally {
      ruleInput.value = ''
    }
  }

  function removeRule(rule: string) {
    return setRules(config.value.blacklist.filter((r) => r !== rule))
  }

  // Server latency: every configured server at once (no busy state, no snapshot refresh).
  async function measureServers() {
    if (measuring.value) return
    measuring.value = true
    try {
      latency.value = (await callApp<ServerLatency[]>('MeasureServers')) ?? []
    } catch (err) {
      showError(err)
    } finally {
      measuring.value = false
    }
  }

  function latencyOf(id: string): ServerLatency | undefined {
    return latency.value.find((l) => l.id === id)
  }

  // Diagnostics.
  async function runDiagnostics() {
    diagRunning.value = true
    diagResults.value = []
    try {
      diagResults.value = (await callApp<Check[]>('Diagnose', diagTarget.value)) ?? []
    } catch (err) {
      showError(err)
    } finally {
      diagRunning.value = false
    }
  }

  function copyReport() {
    return copyText(diagnosticsReport(diagResults.value))
  }

  // Update dialog answers.
  function respondUpdate(accept: boolean) {
    return call('RespondToUpdate', accept)
  }

  function storeConfig(cfg: Config) {
    config.value = normalizeConfig(cfg)
  }

  // Start-up: events first, then the four reads, then the snapshot stream. A failed read is
  // tried again a little later; in web mode a lost connection shows and a regained one reloads.
  async function start() {
    disposed = false
    unsubscribe.push(
      onEvent('update:status', (payload) => {
        update.value = normalizeUpdate(payload)
        updatePushed = true
      }),
      onEvent('update:toast', (payload) => {
        const [text, error] = toastArgs(payload)
        showToast(text, error)
      }),
      onLink((up) => {
        if (!up) {
          if (core.value === 'ready') core.value = 'unreachable'
          return
        }
        if (core.value === 'unreachable') void load()
      }),
    )
    clockTimer = setInterval(() => (now.value = Date.now()), 1000)
    await load()
  }

  let updatePushed = false

  async function load() {
    if (loading || disposed) return
    loading = true
    updatePushed = false
    if (retryTimer) clearTimeout(retryTimer)
    retryTimer = null
    try {
      const [cfg, snap, path, status] = await Promise.all([
        callApp('GetConfig'),
        callApp('GetSnapshot'),
        callApp<string>('GetConfigPath'),
        callApp('GetUpdateStatus'),
      ])
      if (disposed) return
      config.value = normalizeConfig(cfg)
      snapshot.value = normalizeSnapshot(snap)
      configPath.value = String(path ?? '')
      if (!updatePushed) update.value = normalizeUpdate(status)
      core.value = 'ready'
      snapshotLoaded.value = true
      if (page.value === 'diagnostics') pickDiagTarget()
      if (!snapshotsFollowed) {
        snapshotsFollowed = true
        unsubscribe.push(
          onEvent('snapshot', (payload) => {
            snapshot.value = normalizeSnapshot(payload)
            // One sample per pushed snapshot, that is per second.
            tunnelHistory.value = recordTunnelRates(tunnelHistory.value, allTunnels(snapshot.value.groups))
          }),
        )
      }
    } catch (err) {
      if (disposed) return
      // One toast per outage; the banner stays while the reads are retried.
      if (core.value !== 'unreachable') showError(err)
      if (!preview) {
        core.value = 'unreachable'
        lastError.value = stripErrorPrefix(errorText(err))
        retryTimer = setTimeout(() => void load(), START_RETRY_MS)
      }
    } finally {
      loading = false
    }
  }

  function dispose() {
    disposed = true
    for (const off of unsubscribe) off()
    unsubscribe = []
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = null
    if (clockTimer) clearInterval(clockTimer)
    clockTimer = null
    if (retryTimer) clearTimeout(retryTimer)
    retryTimer = null
  }

  return {
    preview,
    mode,
    core,
    lastError,
    snapshotLoaded,
    themePreview,
    unsaved,
    pendingPage,
    answerLeave,
    problem,
    busyLabel,
    busyGroup,
    diagPicked,
    chooseDiagTarget,
    resolveProblem,
    reload: load,
    config,
    snapshot,
    configPath,
    update,
    page,
    busy,
    search,
    serverFilter,
    protocolFilter,
    levelFilter,
    logPaused,
    frozenLogs,
    ruleInput,
    diagTarget,
    diagRunning,
    diagResults,
    tunnelHistory,
    latency,
    measuring,
    busiestTunnels,
    measureServers,
    latencyOf,
    toast,
    now,
    anyActive,
    onlineGroups,
    tunnels,
    onlineTunnelCount,
    activeConnections,
    duration,
    shownTunnels,
    shownLogs,
    hasToken,
    groupName,
    showToast,
    closeToast,
    showError,
    runAction,
    copyText,
    call,
    navigate,
    connectAll,
    connectGroup,
    refreshTunnels,
    togglePause,
    exportLogs,
    clearLogs,
    setRules,
    addRule,
    removeRule,
    runDiagnostics,
    copyReport,
    respondUpdate,
    storeConfig,
    start,
    dispose,
  }
}

export type Store = ReturnType<typeof createStore>

export const StoreKey: InjectionKey<Store> = Symbol('store')

export function useStore(): Store {
  const store = inject(StoreKey)
  if (!store) throw new Error('store not provided')
  return store
}
