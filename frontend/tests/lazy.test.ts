// Lazy views: a file is fetched once however often it is asked for, a failed fetch is tried
// again on the next use, and the prefetch after the first frame fetches every file.
import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, test, vi } from 'vitest'
import { defineComponent, h, type Component } from 'vue'
import { lazy, prefetchLazy } from '../src/lazy'

const view = (text: string) => defineComponent({ render: () => h('p', text) })
// A lazy component inside a parent, as the root view holds them; errors are recorded, not thrown.
function mountInside(child: Component, errors: unknown[] = []) {
  return mount(defineComponent({ render: () => h('div', [h(child)]) }), {
    global: { config: { errorHandler: (e) => void errors.push(e) } },
  })
}

describe('lazy views', () => {
  test('a view is fetched once for every use', async () => {
    const load = vi.fn(async () => ({ default: view('one') }))
    const Lazy = lazy(load)
    const a = mountInside(Lazy)
    const b = mountInside(Lazy)
    await flushPromises()
    expect(a.text()).toBe('one')
    expect(b.text()).toBe('one')
    expect(load).toHaveBeenCalledTimes(1)
  })

  test('a failed fetch is tried again on the next use', async () => {
    let fail = true
    const load = vi.fn(async () => {
      if (fail) throw new Error('offline')
      return { default: view('back') }
    })
    const Lazy = lazy(load)
    const errors: unknown[] = []
    const first = mountInside(Lazy, errors)
    await flushPromises()
    expect(first.text()).toBe('')
    expect(errors).toHaveLength(1)
    fail = false
    const second = mountInside(Lazy)
    await flushPromises()
    expect(second.text()).toBe('back')
    expect(load).toHaveBeenCalledTimes(2)
  })

  test('the prefetch fetches every lazy file after the next frame', async () => {
    vi.useFakeTimers()
    try {
      const loads = [vi.fn(async () => ({ default: view('a') })), vi.fn(async () => ({ default: view('b') }))]
      loads.forEach((load) => lazy(load))
      prefetchLazy()
      expect(loads.map((l) => l.mock.calls.length)).toEqual([0, 0])
      await vi.runAllTimersAsync()
      expect(loads.map((l) => l.mock.calls.length)).toEqual([1, 1])
    } finally {
      vi.useRealTimers()
    }
  })
})
