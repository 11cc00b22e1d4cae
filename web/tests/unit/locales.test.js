// The interface's message tables: every text the sources ask for by a fixed
// key exists in English, and every other language has the whole English
// table (a missing text would show in English in the middle of the page).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { LOCALES } from '../../src/lib/i18n.js'

const SRC = resolve(import.meta.dirname, '../../src')

function* sources(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name)
    if (e.isDirectory()) yield* sources(p)
    else if (/\.(vue|js)$/.test(e.name) && !p.includes('/locales/')) yield p
  }
}

const keys = (table, prefix = '') =>
  Object.entries(table).flatMap(([k, v]) => (v && typeof v === 'object' ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`]))

const load = async (code) => (await import(`../../src/locales/${code}.js`)).default

test('every fixed text key exists in English', async () => {
  const english = new Set(keys(await load('en')))
  const missing = []
  for (const file of sources(SRC)) {
    const text = readFileSync(file, 'utf8')
    for (const m of text.matchAll(/\bt\(\s*'([\w.]+)'/g)) if (!english.has(m[1])) missing.push(`${file}: ${m[1]}`)
    // The builder's sections name their texts by the key under profiles.builder.
    for (const m of text.matchAll(/\bL\(\s*'(\w+)'/g)) if (!english.has(`profiles.builder.${m[1]}`)) missing.push(`${file}: ${m[1]}`)
  }
  assert.deepEqual(missing, [])
})

test('every language has every English text', async () => {
  const english = keys(await load('en'))
  for (const code of LOCALES.filter((c) => c !== 'en')) {
    const have = new Set(keys(await load(code)))
    assert.deepEqual(english.filter((k) => !have.has(k)), [], code)
  }
})
