// Who talks to the service: requests are sent only from lib/api/, and only
// pages and composables call it; components render what they are given.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'

const SRC = resolve(import.meta.dirname, '../../src')

function* sources(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name)
    if (e.isDirectory()) yield* sources(p)
    else if (/\.(vue|js|mjs)$/.test(e.name)) yield p
  }
}

const files = [...sources(SRC)].map((p) => ({ path: relative(SRC, p), text: readFileSync(p, 'utf8') }))

test('no component imports the API layer', () => {
  const importsApi = /from\s+['"](#api\/|[./]*lib\/api\/|\.\.\/api\/)/
  const found = files.filter((f) => f.path.startsWith('components/') && importsApi.test(f.text)).map((f) => f.path)
  assert.deepEqual(found, [])
  // The check sees an import where there is one.
  assert.ok(files.some((f) => f.path.startsWith('pages/') && importsApi.test(f.text)))
})

test('no request path outside the API layer', () => {
  const found = files.filter((f) => !f.path.startsWith('lib/api/') && /['"`]\/api\b/.test(f.text)).map((f) => f.path)
  assert.deepEqual(found, [])
})
