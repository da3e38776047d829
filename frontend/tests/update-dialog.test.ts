import { mount } from '@vue/test-utils'
import { describe, expect, test } from 'vitest'
import UpdateDialog from '../src/components/UpdateDialog.vue'
import type { UpdateStatus } from '../src/types'

const base: UpdateStatus = {
  version: '1.0.0',
  supported: true,
  phase: '',
  newVersion: '1.2.0',
  mode: 'manual',
  progress: -1,
  message: '',
  dialog: false,
}

function mountDialog(over: Partial<UpdateStatus>) {
  return mount(UpdateDialog, { props: { status: { ...base, ...over } }, attachTo: document.body })
}
const el = (w: ReturnType<typeof mountDialog>) => w.get('dialog').element as HTMLDialogElement
const answers = (w: ReturnType<typeof mountDialog>) => (w.emitted('answer') ?? []).map((a) => a[0])

describe('UpdateDialog', () => {
  test('opens and closes only as the state says; answering alone does not close it', async () => {
    const w = mountDialog({ phase: 'confirm', dialog: true })
    expect(el(w).open).toBe(true)
    await w.get('button.btn-primary').trigger('click')
    expect(answers(w)).toEqual([true])
    expect(el(w).open).toBe(true)
    await w.setProps({ status: { ...base, phase: '', dialog: false, message: '已取消更新' } })
    expect(el(w).open).toBe(false)
    await w.setProps({ status: { ...base, phase: 'failed', dialog: true, message: '下载失败：x' } })
    expect(el(w).open).toBe(true)
    w.unmount()
  })

  test.each([
    ['confirm, manual', { phase: 'confirm', mode: 'manual' }, '发现新版本', ['稍后', '立即更新'], '确认后开始下载，安装完成后客户端会重新打开。'],
    ['confirm, auto', { phase: 'confirm', mode: 'auto' }, '发现新版本', ['稍后', '立即更新'], '确认后将在后台下载并安装，客户端随后自动重启。'],
    ['downloading', { phase: 'downloading', message: '正在下载更新…' }, '更新客户端', ['取消下载'], '正在下载更新…'],
    ['failed', { phase: 'failed', message: '下载失败：磁盘已满' }, '更新客户端', ['关闭'], '下载失败：磁盘已满'],
    ['confirm, manual .deb', { phase: 'confirm', mode: 'manual', platform: 'linux', installKind: 'deb' }, '发现新版本', ['稍后', '立即更新'], '系统可能要求输入密码'],
    // The waiting phases say what happens, with a spinner: never an empty dialog.
    ['checking', { phase: 'checking' }, '更新客户端', [], '正在检查新版本…'],
    ['installing', { phase: 'installing' }, '更新客户端', [], '正在安装更新'],
    ['installing with the core\'s text', { phase: 'installing', message: '正在安装 1.2.0…' }, '更新客户端', [], '正在安装 1.2.0…'],
  ])('%s', (_name, over, title, buttons, text) => {
    const w = mountDialog({ ...over, dialog: true } as Partial<UpdateStatus>)
    expect(w.get('.dialog-title').text()).toBe(title)
    expect(w.findAll('.dialog-foot button').map((b) => b.text())).toEqual(buttons)
    expect(w.find('[aria-label="关闭更新窗口"]').exists()).toBe(true)
    expect(w.get('.dialog-body').text()).toContain(text)
    if (over.phase === 'checking' || over.phase === 'installing') expect(w.find('.dialog-body .spinning').exists()).toBe(true)
    if (over.phase === 'confirm') expect(w.get('.update-versions').text()).toBe('1.0.0 → 1.2.0')
    if (over.phase === 'failed') expect(w.get('[role="alert"]').classes()).toContain('danger-text')
    w.unmount()
  })

  test('every way out answers false: the buttons, the cross, Escape and the cancel event', async () => {
    const w = mountDialog({ phase: 'confirm', dialog: true })
    await w.get('.dialog-foot button').trigger('click')
    await w.get('[aria-label="关闭更新窗口"]').trigger('click')
    await w.get('dialog').trigger('keydown', { key: 'Escape' })
    const cancel = new Event('cancel', { cancelable: true })
    el(w).dispatchEvent(cancel)
    expect(cancel.defaultPrevented).toBe(true)
    expect(answers(w)).toEqual([false, false, false, false])
    expect(el(w).open).toBe(true)
    w.unmount()
  })

  test.each([
    [-1, null, false],
    [0, '0%', true],
    [57, '57%', true],
  ])('downloading with progress %s', (progress, shown, hasValue) => {
    const w = mountDialog({ phase: 'downloading', dialog: true, progress })
    const bar = w.get('progress')
    expect(bar.attributes('aria-label')).toBe('更新下载进度')
    expect(bar.attributes('value') !== undefined).toBe(hasValue)
    const pct = w.find('.progress-value')
    expect(pct.exists() ? pct.text() : null).toBe(shown)
    w.unmount()
  })
})
