// Views other than the dashboard are chunks of their own: the first bundle
// carries only what the first screen needs, and the rest is fetched once the
// dashboard has been painted, while the page is idle, so that opening a view
// later does not wait on the file.

import { defineAsyncComponent, type Component } from 'vue'

type Loader = () => Promise<Component>

const loaders: Loader[] = []

/** An async component whose file is fetched once, on first use or by prefetchLazy. */
export function lazy(load: () => Promise<{ default: Component }>): Component {
  let pending: Promise<Component> | null = null
  const once: Loader = () => {
    pending ??= load().then(
      (m) => m.default,
      (e: unknown) => {
        pending = null // a failed fetch is tried again on the next use
        throw e
      },
    )
    return pending
  }
  loaders.push(once)
  return defineAsyncComponent(once)
}

/** Runs `work` when the page is next idle (a timer where idle callbacks are missing). */
function whenIdle(work: () => void) {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(work, { timeout: 2000 })
  else setTimeout(work, 50)
}

/** Fetches every lazy file after the next frame has been painted, one idle slot at a time. */
export function prefetchLazy() {
  const queue = [...loaders]
  const next = () => {
    const load = queue.shift()
    if (!load) return
    load().then(
      () => whenIdle(next),
      () => whenIdle(next),
    )
  }
  requestAnimationFrame(() => setTimeout(() => whenIdle(next), 0))
}

/** Resolves once every lazy file has been fetched (for the tests). */
export async function loadAllLazy(): Promise<void> {
  await Promise.all(loaders.map((load) => load()))
}
