// The views after the dashboard and the update dialog, each a chunk of its own (see lazy.ts):
// made once for the module, so that every use shares one fetch.

import { lazy } from './lazy'

export const TunnelsView = lazy(() => import('./views/TunnelsView.vue'))
export const LogsView = lazy(() => import('./views/LogsView.vue'))
export const StatsView = lazy(() => import('./views/StatsView.vue'))
export const BlacklistView = lazy(() => import('./views/BlacklistView.vue'))
export const SettingsView = lazy(() => import('./views/SettingsView.vue'))
export const DiagnosticsView = lazy(() => import('./views/DiagnosticsView.vue'))
export const UpdateDialog = lazy(() => import('./components/UpdateDialog.vue'))
