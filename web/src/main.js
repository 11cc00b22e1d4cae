import { createApp } from 'vue'
import App from './App.vue'
import { createAppRouter } from './router.js'
import { initLocale } from './lib/i18n.js'
import { loadTheme } from './lib/theme.js'
import { getToken } from './lib/session.js'
import { SETTINGS_STATE_KEY, settingsStore } from './lib/settings.js'
import './style.css'

// Theme and language first, so the first page renders in them.
loadTheme()
await initLocale()

const router = createAppRouter()
const app = createApp(App)
app.use(router)
// Every page gets the settings store with its save and regenerate-key
// operations through useSettings().
app.provide(SETTINGS_STATE_KEY, settingsStore)

await router.isReady()
if (getToken()) await settingsStore.fetchIfNeeded()
app.mount('#app')
