// The settings view and the parts of it pages change on their own.
import { api, call } from './client.js'

/** @typedef {import('./records.js').SettingsView} SettingsView */

export function settingsApi(client = api) {
  return {
    /** @returns {Promise<SettingsView | undefined>} */
    get: () => call('settings', () => client.get('/settings')),
    // The whole settings store.
    save: (state) => call('save settings', () => client.post('/settings', state), 'none'),
    // A new API key; resolves to the settings view with it.
    regenerateKey: () => call('new api key', () => client.postNoBody('/settings/api_key')),
    streamTable: (body) => call('stream table preferences', () => client.post('/settings/stream_table', body), 'none'),
    editorHeight: (height) =>
      call('editor height', () => client.post('/settings/profiles_editor/text_editor/height', { height }), 'none'),
    hideDashboardHint: () => call('hide dashboard hint', () => client.postNoBody('/settings/dashboard/hide'), 'none'),
  }
}

export const settings = settingsApi()
