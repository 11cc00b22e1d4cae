// Interface languages: English (default and fallback), Russian, Serbian and
// Spanish. English is part of the entry bundle; the other message tables are
// loaded when first needed. A missing key shows the English text, and a key
// missing there too shows the key itself. Texts are plain strings with
// {name} placeholders; they are always rendered as text.
import { ref } from 'vue'
import en from '../locales/en.js'

export const LOCALES = ['en', 'ru', 'sr', 'es']
export const DEFAULT_LOCALE = 'en'
export const LOCALE_STORAGE_KEY = 'morvo_locale'
export const LOCALE_COOKIE = 'i18n_redirected'

const loaders = {
  ru: () => import('../locales/ru.js'),
  sr: () => import('../locales/sr.js'),
  es: () => import('../locales/es.js'),
}

const tables = { en }
export const locale = ref(DEFAULT_LOCALE)

function lookup(table, key) {
  let v = table
  for (const part of key.split('.')) {
    if (v === null || typeof v !== 'object') return undefined
    v = v[part]
  }
  return typeof v === 'string' ? v : undefined
}

export function t(key, params) {
  const text = lookup(tables[locale.value] ?? {}, key) ?? lookup(en, key) ?? key
  if (!params) return text
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m))
}

export function isLocale(code) {
  return LOCALES.includes(code)
}

async function loadTable(code) {
  if (!tables[code]) tables[code] = (await loaders[code]()).default
}

// Switches the interface (and the page's language attribute) to `code`.
export async function applyLocale(code) {
  if (!isLocale(code)) return
  await loadTable(code)
  locale.value = code
  if (globalThis.document) document.documentElement.lang = code
}

export function readLocaleCookie() {
  const m = globalThis.document?.cookie.match(/(?:^|;\s*)i18n_redirected=([^;]*)/)
  return m ? decodeURIComponent(m[1]) : null
}

export function writeLocaleCookie(code) {
  document.cookie = `${LOCALE_COOKIE}=${encodeURIComponent(code)}; path=/; max-age=${365 * 24 * 3600}; samesite=lax`
}

// The first supported language among the browser's preferences.
export function detectBrowserLocale(languages) {
  for (const tag of languages ?? []) {
    const code = String(tag).toLowerCase().split('-')[0]
    if (isLocale(code)) return code
  }
  return null
}

// The language the user chose, else the one remembered in the cookie.
export function preferredLocale() {
  const stored = globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY)
  if (isLocale(stored)) return stored
  const cookie = readLocaleCookie()
  return isLocale(cookie) ? cookie : null
}

// At start-up: a user's choice or the cookie wins; at the first visit of the
// root the browser's language is detected and remembered in the cookie. The
// address never changes with the language.
export async function initLocale() {
  let code = preferredLocale()
  if (!code && globalThis.location?.pathname === '/') {
    code = detectBrowserLocale(navigator.languages?.length ? navigator.languages : [navigator.language]) ?? DEFAULT_LOCALE
    writeLocaleCookie(code)
  }
  await applyLocale(code ?? DEFAULT_LOCALE)
}

// The LocaleSelector's choice: stored, remembered in the cookie, applied.
export async function chooseLocale(code) {
  if (!isLocale(code)) return
  localStorage.setItem(LOCALE_STORAGE_KEY, code)
  writeLocaleCookie(code)
  await applyLocale(code)
}
