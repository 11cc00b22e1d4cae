// Every text from the service is rendered as text: no source of the UI may
// hand a string to the browser's HTML parser.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'

const SRC = resolve(import.meta.dirname, '../../src')
const FORBIDDEN = [/\bv-html\b/, /\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /\bdocument\.write\b/, /\bcreateContextualFragment\b/, /\bDOMParser\b/]

function* sources(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name)
    if (e.isDirectory()) yield* sources(p)
    else if (/\.(vue|js|mjs)$/.test(e.name)) yield p
  }
}

test('no source renders markup from strings', () => {
  const found = []
  for (const file of sources(SRC)) {
    const text = readFileSync(file, 'utf8')
    for (const re of FORBIDDEN) if (re.test(text)) found.push(`${file}: ${re}`)
  }
  assert.deepEqual(found, [])
})
