// The settings store (client state "app-settings"): the settings view of
// GET /settings with client-side defaults for the parts the reply lacks.
// One store per page load, shared by every page through useSettings().
import { inject, reactive } from 'vue'
import { api as defaultApi } from '#api/client.js'
import { settingsApi } from '#api/settings.js'

export const SETTINGS_STATE_KEY = 'app-settings'

export function defaultClientInterfaces() {
  return {
    stream_table: {},
    sort_stream_table: {},
    profiles_editor: { show_visual_editor: false, editor_height: 400 },
    datetime_locale: 'auto',
  }
}

// The reply with the defaults applied; `client_interfaces` is taken whole
// from the reply when it has one. An `auto_input` of null is the service
// saying it has no port range, and stays null: the stream editor then
// explains that automatic ports need one instead of writing a template the
// service cannot fill. Only a reply without the key gets the default.
export function withDefaults(view) {
  const v = view ?? {}
  return {
    ...v,
    alternative_applications: v.alternative_applications ?? [],
    client_interfaces: v.client_interfaces ?? defaultClientInterfaces(),
    start_delay: v.start_delay ?? 0,
    restart_limit: v.restart_limit ?? 0,
    config_backup: v.config_backup ?? {},
    version: v.version ?? 'unknown',
    directory_show: v.directory_show ?? false,
    auto_input: v.auto_input === undefined ? { enabled: false, started_port: 0, ended_port: 0 } : v.auto_input,
  }
}

export const DEFAULT_START_PORT = 900
export const DEFAULT_END_PORT = 1000

export function createSettingsStore({ api = defaultApi, alert = (text) => globalThis.alert(text) } = {}) {
  const state = reactive({})
  const calls = settingsApi(api)

  function replace(view) {
    for (const key of Object.keys(state)) delete state[key]
    Object.assign(state, view)
  }

  const store = {
    state,
    isLoaded: () => Boolean(state.version),

    // The settings view. A failure or an error status leaves the store as it
    // was and is written to the console.
    async fetch() {
      try {
        const view = await calls.get()
        if (view === undefined) return
        replace(withDefaults(view))
      } catch (err) {
        console.error(err)
      }
    },

    async fetchIfNeeded() {
      if (!store.isLoaded()) await store.fetch()
    },

    reset() {
      replace({})
    },

    // Checks the automatic port range (resetting an invalid one to 900-1000
    // with an alert), then POSTs the whole store; resolves to the ok reply
    // (undefined after a 401) and throws ApiError otherwise.
    async save() {
      const auto = state.auto_input
      if (auto) {
        const start = Number(auto.started_port)
        const end = Number(auto.ended_port)
        if (Number.isFinite(start) && Number.isFinite(end) && start > 0 && end > 0 && start < end) {
          auto.started_port = start
          auto.ended_port = end
        } else {
          const enteredStart = auto.started_port
          const enteredEnd = auto.ended_port
          auto.started_port = DEFAULT_START_PORT
          auto.ended_port = DEFAULT_END_PORT
          alert(
            `Auto input ports were invalid (start: ${enteredStart}, end: ${enteredEnd}). ` +
              `They were reset to start: ${DEFAULT_START_PORT} and end: ${DEFAULT_END_PORT}.`,
          )
        }
      }
      return calls.save(state)
    },

    // A new API key: the reply's settings view replaces the store.
    async regenerateKey() {
      const view = await calls.regenerateKey()
      if (view !== undefined) replace(withDefaults(view))
      return view
    },
  }
  return store
}

export const settingsStore = createSettingsStore()

// For pages: the store with its save and regenerate-key operations, as the
// application root provides them.
export function useSettings() {
  return inject(SETTINGS_STATE_KEY, settingsStore)
}
