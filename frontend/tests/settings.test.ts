import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, test, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import { installTransport } from '../src/bridge'
import type { Config, UpdateStatus } from '../src/types'
import SettingsView from '../src/views/SettingsView.vue'
import { createStore, StoreKey } from '../src/store'
import { configWith, fakeCore, settle } from './helpers'

afterEach(() => {
  installTransport(null)
  vi.useRealTimers()
})

const idle: UpdateStatus = { version: '1.0.0', supported: true, phase: '', newVersion: '', mode: '', progress: 0, message: '', dialog: false }

let store: ReturnType<typeof createStore>

function mountSettings(config: Config = configWith({ token: 'saved' }), update: UpdateStatus = idle) {
  store = createStore()
  return mount(SettingsView, {
    props: { config, configPath: '/cfg/config.json', update },
    global: { provide: { [StoreKey as symbol]: store } },
  })
}

const tokenField = (w: ReturnType<typeof mountSettings>) => w.get<HTMLInputElement>('#token-field')
const serverIds = (w: ReturnType<typeof mountSettings>) => w.findAll('[data-server]').map((r) => r.attributes('data-server'))

describe('SettingsView draft', () => {
  test('edits stay local until saved; a changed stored configuration resets the draft', async () => {
    const core = fakeCore()
    const w = mountSettings()
    await tokenField(w).setValue('typed')
    await w.get('[data-theme-tile="light"]').trigger('click')
    expect(core.calls).toEqual([])
    expect(w.emitted('saved')).toBeUndefined()

    await w.setProps({ config: configWith({ token: 'from-core', theme: 'green' }) })
    expect(tokenField(w).element.value).toBe('from-core')
    expect(w.get('[data-theme-tile="green"]').classes()).toContain('selected')
    expect(w.get('[data-theme-tile="light"]').classes()).not.toContain('selected')
  })

  test('a change deep inside the stored configuration also resets the draft', async () => {
    fakeCore()
    const config = reactive(configWith({ token: 'a' }))
    const w = mountSettings(config)
    await tokenField(w).setValue('typed')
    // The root changes one member in place.
    config.blacklist.push('192.0.2.1')
    await nextTick()
    expect(tokenField(w).element.value).toBe('a')
  })

  test('an added server gets a "custom-<ms>" id and a remove button; the defaults have none', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_123, toFake: ['Date'] })
    fakeCore()
    const w = mountSettings()
    expect(w.findAll('[aria-label="移除服务器"]')).toHaveLength(0)
    await w.get('[data-action="add-server"]').trigger('click')
    expect(serverIds(w)).toEqual(['novip', 'vip1', 'vip2', 'vip3', 'custom-1700000000123'])
    const row = w.get('[data-server="custom-1700000000123"]')
    expect(row.findAll('input').map((i) => (i.element as HTMLInputElement).value)).toEqual(['自定义服务器', '127.0.0.1:5432'])
    expect(row.get('input').attributes('aria-label')).toBe('custom-1700000000123 名称')
    await row.get('[aria-label="移除服务器"]').trigger('click')
    expect(serverIds(w)).toEqual(['novip', 'vip1', 'vip2', 'vip3'])
  })
})

describe('SettingsView actions', () => {
  test('save sends the whole draft, reads the configuration back and passes it out', async () => {
    const stored = configWith({ token: 'new', theme: 'light', clientId: 'c1', autoConnect: ['novip'] })
    const core = fakeCore({ GetConfig: () => stored })
    const w = mountSettings(configWith({ token: 'old', clientId: 'c1', autoConnect: ['novip'], logLevel: 'debug' }))
    await tokenField(w).setValue('new')
    await w.get('[data-switch="autostart"]').trigger('click')
    await w.get('[data-action="save"]').trigger('click')
    expect(w.get('[data-action="save"]').text()).toBe('正在保存…')
    expect(w.get('[data-action="save"]').attributes('disabled')).toBeDefined()
    await settle()
    const sent = core.calls[0][1][0] as Config
    expect(core.methods()).toEqual(['SaveConfig', 'GetConfig'])
    expect(sent).toMatchObject({ token: 'new', autostart: true, clientId: 'c1', autoConnect: ['novip'], logLevel: 'debug' })
    expect(w.emitted('saved')?.[0]).toEqual([stored])
    expect(w.emitted('toast')?.[0]).toEqual(['设置已保存'])
    expect(w.get('[data-action="save"]').text()).toBe('保存设置')
  })

  test('a refused save passes the error out and keeps the edited draft', async () => {
    fakeCore({
      SaveConfig: () => {
        throw new Error('至少配置一个服务器')
      },
    })
    const w = mountSettings(configWith({ servers: [{ id: 'custom-1', name: 'x', address: 'h:1' }] }))
    await w.get('[aria-label="移除服务器"]').trigger('click')
    await w.get('[data-action="save"]').trigger('click')
    await settle()
    expect((w.emitted('error')?.[0][0] as Error).message).toBe('至少配置一个服务器')
    expect(w.emitted('saved')).toBeUndefined()
    expect(serverIds(w)).toEqual([])
  })

  test('import replaces the draft with the returned configuration; export confirms a chosen path only', async () => {
    const core = fakeCore({ ImportConfig: () => configWith({ token: 'imported' }), ExportConfig: () => '' })
    const w = mountSettings()
    await w.get('[data-action="import"]').trigger('click')
    await settle()
    expect(tokenField(w).element.value).toBe('imported')
    expect(w.emitted('toast')?.[0]).toEqual(['配置已载入预览，点击「保存设置」后生效'])
    await w.get('[data-action="export"]').trigger('click')
    await settle()
    expect(w.emitted('toast')).toHaveLength(1)
    core.table.ExportConfig = () => '/tmp/lunvar-config.json'
    await w.get('[data-action="export"]').trigger('click')
    await settle()
    expect(w.emitted('toast')?.[1]).toEqual(['配置已导出（不含 Token）'])
  })

  test('a failed import keeps the draft', async () => {
    fakeCore({
      ImportConfig: () => {
        throw new Error('配置文件超过 1 MB')
      },
    })
    const w = mountSettings()
    await tokenField(w).setValue('typed')
    await w.get('[data-action="import"]').trigger('click')
    await settle()
    expect(tokenField(w).element.value).toBe('typed')
    expect((w.emitted('error')?.[0][0] as Error).message).toBe('配置文件超过 1 MB')
  })

  test('check for updates uses the token as typed, saved or not', async () => {
    const core = fakeCore()
    const w = mountSettings()
    await tokenField(w).setValue('unsaved')
    await w.get('[data-action="check-updates"]').trigger('click')
    expect(core.calls).toEqual([['CheckForUpdates', ['unsaved']]])
  })

  test('the token field hides the token until shown', async () => {
    fakeCore()
    const w = mountSettings()
    expect(tokenField(w).attributes('type')).toBe('password')
    await w.get('[title="显示 Token"]').trigger('click')
    expect(tokenField(w).attributes('type')).toBe('text')
    expect(w.find('[title="隐藏 Token"]').exists()).toBe(true)
  })
})

describe('SettingsView unsaved edits', () => {
  test('an edit marks the page unsaved and previews theme and accent; discarding or leaving reverts', async () => {
    fakeCore()
    const w = mountSettings(configWith({ token: 'saved', theme: 'blue', accent: 'blue' }))
    expect(store.unsaved.value).toBe(false)
    expect(w.find('[data-save-bar] .unsaved').exists()).toBe(false)
    await w.get('[data-theme-tile="light"]').trigger('click')
    expect(store.unsaved.value).toBe(true)
    expect(store.themePreview.value).toEqual({ theme: 'light', accent: 'blue' })
    expect(w.get('[data-save-bar] .unsaved').text()).toBe('有尚未保存的修改')
    await w.get('[data-action="discard"]').trigger('click')
    expect(store.unsaved.value).toBe(false)
    expect(store.themePreview.value).toBeNull()
    await w.get('[data-theme-tile="green"]').trigger('click')
    w.unmount()
    expect(store.unsaved.value).toBe(false)
    expect(store.themePreview.value).toBeNull()
  })

  test('the autostart line speaks of the desktop of this platform', () => {
    fakeCore()
    const linux = mountSettings(configWith(), { ...idle, platform: 'linux' })
    expect(linux.get('[data-switch="autostart"]').text()).toContain('登录桌面后自动启动客户端')
    const win = mountSettings(configWith(), { ...idle, platform: 'windows' })
    expect(win.get('[data-switch="autostart"]').text()).toContain('登录 Windows 后自动启动客户端')
  })
})

describe('SettingsView update section', () => {
  const line = (w: ReturnType<typeof mountSettings>) => w.find('.update-line')
  test.each([
    ['absent without a version', { version: '' }, false, null, null],
    ['idle', {}, true, '检查更新', null],
    ['checking', { phase: 'checking', message: '正在检查更新…' }, true, '正在检查…', '正在检查更新…'],
    ['confirm disables', { phase: 'confirm' }, true, '检查更新', null],
    ['failed shows the message in danger', { phase: 'failed', message: '检查更新失败，请检查网络后重试' }, true, '检查更新', '检查更新失败，请检查网络后重试'],
    ['unsupported on Linux', { supported: false, platform: 'linux', installKind: 'unsupported' }, true, null, '应用内更新支持 Linux x64 的 .deb 安装包和用户目录安装；当前安装方式请通过系统的软件包管理器更新'],
    ['unsupported on Windows', { supported: false, platform: 'windows' }, true, null, '应用内更新支持 Windows x64'],
  ])('%s', (_name, over, present, button, text) => {
    fakeCore()
    const update = { ...idle, ...over } as UpdateStatus
    const w = mountSettings(configWith(), update)
    expect(w.find('[data-section="update"]').exists()).toBe(present)
    const btn = w.find('[data-action="check-updates"]')
    expect(btn.exists() ? btn.text() : null).toBe(button)
    if (btn.exists()) {
      const disabled = ['checking', 'confirm', 'downloading', 'installing'].includes(update.phase)
      expect(btn.attributes('disabled') !== undefined).toBe(disabled)
    }
    expect(line(w).exists() ? line(w).text() : null).toBe(text)
    if (update.phase === 'failed') expect(line(w).classes()).toContain('danger-text')
  })
})
