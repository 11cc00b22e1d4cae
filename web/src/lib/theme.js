// Light and dark theme through the root element's "data-theme" attribute;
// the choice is kept in local storage ("true" means dark, missing is light).
import { ref } from 'vue'

export const THEME_STORAGE_KEY = 'morvo-streamer-dark-mode'
export const dark = ref(false)

function apply() {
  document.documentElement.setAttribute('data-theme', dark.value ? 'dark' : 'light')
}

export function loadTheme() {
  dark.value = localStorage.getItem(THEME_STORAGE_KEY) === 'true'
  apply()
}

export function toggleTheme() {
  dark.value = !dark.value
  localStorage.setItem(THEME_STORAGE_KEY, dark.value ? 'true' : 'false')
  apply()
}
