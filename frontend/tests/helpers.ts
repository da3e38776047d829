import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installTransport, type Transport } from '../src/bridge'
import { loadAllLazy } from '../src/lazy'
import { defaultConfig, emptySnapshot } from '../src/defaults'
import type { Config, Group, Snapshot } from '../src/types'

type Answer = (...args: unknown[]) => unknown

/** A stand-in for the core: records every call and answers from a table (a throw rejects). */
export function fakeCore(answers: Record<string, Answer> = {}) {
  const calls: [string, unknown[]][] = []
  const handlers = new Map<string, Set<(p: unknown) => void>>()
  const links = new Set<(up: boolean) => void>()
  const table: Record<string, Answer> = {
    GetConfig: () => defaultConfig(),
    GetSnapshot: () => emptySnapshot(),
    GetConfigPath: () => '/cfg/config.json',
    GetUpdateStatus: () => ({ version: '1.0.0', supported: true, phase: '', newVersion: '', mode: '', progress: 0, message: '', dialog: false }),
    ...answers,
  }
  const transport: Transport = {
    mode: 'shell',
    async call(method, args) {
      calls.push([method, args])
      const answer = table[method]
      return answer ? answer(...args) : null
    },
    on(event, handler) {
      let set = handlers.get(event)
      if (!set) handlers.set(event, (set = new Set()))
      set.add(handler)
      return () => set.delete(handler)
    },
    window: () => {},
    onLink(handler) {
      links.add(handler)
      return () => links.delete(handler)
    },
  }
  installTransport(transport)
  return {
    calls,
    table,
    methods: () => calls.map((c) => c[0]),
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
    subscribed: (event: string) => handlers.get(event)?.size ?? 0,
    link: (up: boolean) => links.forEach((h) => h(up)),
  }
}

export function group(over: Partial<Group> = {}): Group {
  return { id: 'novip', name: '注册版', address: 'a:1', status: 'offline', error: '', since: 0, tunnels: [], active: 0, ...over }
}

export function snapshotWith(over: Partial<Snapshot> = {}): Snapshot {
  return { ...emptySnapshot(), ...over }
}

export function configWith(over: Partial<Config> = {}): Config {
  return { ...defaultConfig(), ...over }
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise<void>((ok) => setTimeout(ok, 0))

export function deferred<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}

/** Opens a page from the sidebar and waits for its view (every view but the dashboard is a lazy file). */
export async function openPage(w: VueWrapper, page: string) {
  await w.get(`.sidebar [data-page="${page}"]`).trigger('click')
  await loadAllLazy()
  await flushPromises()
}
