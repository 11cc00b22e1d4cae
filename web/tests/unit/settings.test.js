import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createSettingsStore, withDefaults } from '../../src/lib/settings.js'

// A stand-in for the API client that records calls and answers from a queue.
function fakeApi(replies = []) {
  const calls = []
  const answer = (method, path, body) => {
    calls.push({ method, path, body: body === undefined ? undefined : JSON.parse(JSON.stringify(body)) })
    const r = replies.shift()
    if (r === undefined) return undefined
    if (r instanceof Error) throw r
    return { ok: r.status >= 200 && r.status < 300, status: r.status, json: async () => r.body }
  }
  return {
    calls,
    get: async (p) => answer('GET', p),
    post: async (p, v) => answer('POST', p, v),
    postNoBody: async (p) => answer('POST', p),
  }
}

test('a reply without client_interfaces gets the client-side defaults', async () => {
  const api = fakeApi([{ status: 201, body: { api_key: 'k', version: '1.2', client_interfaces: null } }])
  const store = createSettingsStore({ api })
  assert.equal(store.isLoaded(), false)
  await store.fetch()
  assert.equal(store.isLoaded(), true)
  assert.equal(store.state.client_interfaces.profiles_editor.editor_height, 400)
  assert.equal(store.state.client_interfaces.profiles_editor.show_visual_editor, false)
  assert.equal(store.state.client_interfaces.datetime_locale, 'auto')
  assert.deepEqual(store.state.alternative_applications, [])
  assert.deepEqual(store.state.auto_input, { enabled: false, started_port: 0, ended_port: 0 })
  assert.equal(store.state.api_key, 'k')
  assert.deepEqual(api.calls, [{ method: 'GET', path: '/settings', body: undefined }])
})

test('an existing client_interfaces is taken whole', () => {
  const v = withDefaults({ client_interfaces: { datetime_locale: 'ru' } })
  assert.deepEqual(v.client_interfaces, { datetime_locale: 'ru' })
  assert.equal(v.version, 'unknown')
  assert.equal(v.start_delay, 0)
  assert.equal(v.directory_show, false)
})

test('a service without a port range keeps auto_input null, and a save sends it unchecked', async () => {
  const alerts = []
  const api = fakeApi([{ status: 201, body: { version: '1', auto_input: null } }, { status: 200 }])
  const store = createSettingsStore({ api, alert: (text) => alerts.push(text) })
  await store.fetch()
  assert.equal(store.state.auto_input, null)
  await store.save()
  assert.equal(api.calls[1].body.auto_input, null)
  assert.deepEqual(alerts, [])
})

test('a failed or refused fetch leaves the store as it was', async (t) => {
  const errors = []
  t.mock.method(console, 'error', (e) => errors.push(e))
  const api = fakeApi([{ status: 201, body: { version: '1' } }, { status: 500, body: {} }, new Error('offline'), undefined])
  const store = createSettingsStore({ api })
  await store.fetch()
  for (let i = 0; i < 3; i++) await store.fetch()
  assert.equal(store.state.version, '1')
  assert.equal(errors.length, 2)
})

test('fetch-if-needed fetches once; reset empties the store', async () => {
  const api = fakeApi([{ status: 201, body: { version: '1' } }, { status: 201, body: { version: '2' } }])
  const store = createSettingsStore({ api })
  await store.fetchIfNeeded()
  await store.fetchIfNeeded()
  assert.equal(api.calls.length, 1)
  store.reset()
  assert.equal(store.isLoaded(), false)
  assert.deepEqual(Object.keys(store.state), [])
  await store.fetchIfNeeded()
  assert.equal(store.state.version, '2')
})

test('save checks the automatic port range', async () => {
  const cases = [
    { start: 1000, end: 900, send: [900, 1000], alert: 'Auto input ports were invalid (start: 1000, end: 900). They were reset to start: 900 and end: 1000.' },
    { start: '5000', end: '6000', send: [5000, 6000], alert: null },
    { start: 7000, end: 7000, send: [900, 1000], alert: 'Auto input ports were invalid (start: 7000, end: 7000). They were reset to start: 900 and end: 1000.' },
    { start: '', end: '10', send: [900, 1000], alert: 'Auto input ports were invalid (start: , end: 10). They were reset to start: 900 and end: 1000.' },
    { start: 'abc', end: 10, send: [900, 1000], alert: 'Auto input ports were invalid (start: abc, end: 10). They were reset to start: 900 and end: 1000.' },
  ]
  for (const c of cases) {
    const alerts = []
    const api = fakeApi([{ status: 201, body: { version: '1', auto_input: { enabled: true, started_port: c.start, ended_port: c.end } } }, { status: 200 }])
    const store = createSettingsStore({ api, alert: (text) => alerts.push(text) })
    await store.fetch()
    const res = await store.save()
    assert.equal(res.status, 200)
    const sent = api.calls[1]
    assert.equal(sent.method, 'POST')
    assert.equal(sent.path, '/settings')
    assert.deepEqual([sent.body.auto_input.started_port, sent.body.auto_input.ended_port], c.send, `case ${c.start}-${c.end}`)
    assert.deepEqual(alerts, c.alert ? [c.alert] : [], `case ${c.start}-${c.end}`)
  }
})

test('regenerate-key replaces the store with the reply', async () => {
  const api = fakeApi([{ status: 201, body: { version: '1', api_key: 'old', restart_limit: 3 } }, { status: 200, body: { version: '1', api_key: 'new' } }])
  const store = createSettingsStore({ api })
  await store.fetch()
  await store.regenerateKey()
  assert.deepEqual(api.calls[1], { method: 'POST', path: '/settings/api_key', body: undefined })
  assert.equal(store.state.api_key, 'new')
  assert.equal(store.state.restart_limit, 0)
})
