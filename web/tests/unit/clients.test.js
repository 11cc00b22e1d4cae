import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createApi } from '../../src/lib/api/client.js'
import { filesApi } from '../../src/lib/api/files.js'
import { processesApi } from '../../src/lib/api/processes.js'
import { profilesApi } from '../../src/lib/api/profiles.js'
import { serversApi } from '../../src/lib/api/servers.js'
import { triggersApi } from '../../src/lib/api/triggers.js'
import { openPush, parseSocketData, pushUrl } from '../../src/lib/push.js'
import { t, applyLocale, detectBrowserLocale, locale } from '../../src/lib/i18n.js'

function recordingFetch(status) {
  const calls = []
  return {
    calls,
    fn: async (url, init) => {
      calls.push({ url, ...init })
      return { status, ok: status < 300 }
    },
  }
}

test('API calls carry the bearer token and JSON bodies', async () => {
  const f = recordingFetch(200)
  const api = createApi({ base: 'http://h/api', token: () => 'TOK', fetchFn: f.fn, onUnauthorized: () => assert.fail('no 401') })
  await api.get('/processes')
  await api.post('/processes', { name: 'a' })
  await api.postNoBody('/processes/1/start')
  await api.delete('/processes/1')
  await api.put('/processes/1', { name: 'b' })
  await api.upload('/files/upload', 'FORM')
  const json = { Authorization: 'Bearer TOK', 'Content-Type': 'application/json' }
  assert.deepEqual(f.calls, [
    { url: 'http://h/api/processes', method: 'GET', headers: json, body: undefined },
    { url: 'http://h/api/processes', method: 'POST', headers: json, body: '{"name":"a"}' },
    { url: 'http://h/api/processes/1/start', method: 'POST', headers: json, body: undefined },
    { url: 'http://h/api/processes/1', method: 'DELETE', headers: json, body: undefined },
    { url: 'http://h/api/processes/1', method: 'PUT', headers: json, body: '{"name":"b"}' },
    { url: 'http://h/api/files/upload', method: 'POST', headers: { Authorization: 'Bearer TOK' }, body: 'FORM' },
  ])
})

test('every call puts each id or name into its path encoded as one segment', async () => {
  const f = recordingFetch(204)
  const client = createApi({ base: '', token: () => 'T', fetchFn: f.fn })
  const odd = 'a/b?c#d e'
  const enc = encodeURIComponent(odd)
  const cases = [
    [() => processesApi(client).get(odd), `/processes/${enc}`],
    [() => processesApi(client).act(odd, 'start'), `/processes/${enc}/start`],
    [() => processesApi(client).remove(odd), `/processes/${enc}`],
    [() => processesApi(client).log(odd, 1000, {}), `/processes/${enc}/log/1000`],
    [() => processesApi(client).clearLog(odd), `/processes/${enc}/log`],
    [() => processesApi(client).reports(odd), `/processes/${enc}/reports`],
    [() => processesApi(client).save(odd, {}), `/processes/${enc}`],
    [() => profilesApi(client).save(odd, {}), `/profiles/${enc}`],
    [() => serversApi(client).get(odd), `/servers/${enc}`],
    [() => serversApi(client).save(odd, {}), `/servers/${enc}`],
    [() => serversApi(client).logs(odd), `/servers/${enc}/logs`],
    [() => triggersApi(client).toggleChannel(odd, { id: odd, seted: true }), `/triggers/${enc}/channels/${enc}/unset`],
    [() => filesApi(client).list(odd), `/files?path=${enc}`],
  ]
  for (const [send, want] of cases) {
    await send().catch(() => {})
    assert.equal(f.calls.at(-1).url, want)
  }
})

test('a 401 leads to the login and returns nothing; other statuses are returned', async () => {
  let logins = 0
  const refused = createApi({ base: '', token: () => null, fetchFn: recordingFetch(401).fn, onUnauthorized: () => logins++ })
  assert.equal(await refused.get('/processes'), undefined)
  assert.equal(logins, 1)
  const failing = createApi({ base: '', token: () => 'x', fetchFn: recordingFetch(500).fn, onUnauthorized: () => logins++ })
  assert.equal((await failing.get('/processes')).status, 500)
  assert.equal(logins, 1)
})

test('push channel address follows the page scheme', () => {
  assert.equal(pushUrl({ protocol: 'http:', host: 'h:8080' }, 'a.b c'), 'ws://h:8080/ws/?token=a.b%20c')
  assert.equal(pushUrl({ protocol: 'https:', host: 'h' }, 't'), 'wss://h/ws/?token=t')
})

class FakeSocket {
  static made = []
  constructor(url) {
    this.url = url
    this.closed = false
    FakeSocket.made.push(this)
  }
  close() {
    this.closed = true
  }
}

function fakeTimers() {
  const pending = []
  return {
    pending,
    setTimer: (fn, ms) => pending.push({ fn, ms }) - 1,
    clearTimer: (id) => {
      pending[id] = null
    },
    fire() {
      const t = pending.findLast((p) => p)
      pending[pending.indexOf(t)] = null
      t.fn()
      return t.ms
    },
  }
}

test('push client: no token or a failing first connection leads to the login', () => {
  let logins = 0
  const onFailure = () => logins++
  assert.equal(openPush(() => {}, { token: null, onFailure, WebSocketImpl: FakeSocket }), null)
  assert.equal(logins, 1)
  const got = []
  const timers = fakeTimers()
  FakeSocket.made = []
  const ch = openPush((m) => got.push(m), { token: 't', location: { protocol: 'https:', host: 'h' }, onFailure, WebSocketImpl: FakeSocket, ...timers })
  assert.equal(ch.socket.url, 'wss://h/ws/?token=t')
  ch.socket.onmessage({ data: '{"dp":[]}' })
  assert.deepEqual(got, ['{"dp":[]}'])
  // A refused upgrade reports an error and a close: one login, no retry.
  ch.socket.onerror(new Event('error'))
  ch.socket.onclose({})
  assert.equal(logins, 2)
  assert.equal(timers.pending.length, 0)
})

test('push client: a dropped connection is opened again with growing pauses', () => {
  let logins = 0
  let reconnects = 0
  let downs = 0
  const timers = fakeTimers()
  FakeSocket.made = []
  const ch = openPush(() => {}, {
    token: 't', location: { protocol: 'http:', host: 'h' }, WebSocketImpl: FakeSocket,
    onFailure: () => logins++, onReconnect: () => reconnects++, onDown: () => downs++, ...timers,
  })
  ch.socket.onopen()
  assert.equal(downs, 0)
  ch.socket.onclose({})
  assert.equal(downs, 1)
  assert.equal(timers.fire(), 1000)
  assert.equal(FakeSocket.made.length, 2)
  // The server is still away: the next pauses grow.
  ch.socket.onerror({})
  ch.socket.onclose({})
  assert.equal(timers.fire(), 2000)
  ch.socket.onclose({})
  assert.equal(timers.fire(), 4000)
  // Attempts that never opened are no new drop.
  assert.equal(downs, 1)
  ch.socket.onopen()
  assert.equal(reconnects, 1)
  assert.equal(logins, 0)
  // Back up: the pause starts over; leaving the page stops the retries.
  ch.socket.onclose({})
  assert.equal(downs, 2)
  assert.equal(timers.pending.filter(Boolean).at(-1).ms, 1000)
  const last = ch.socket
  ch.close()
  assert.equal(last.closed, true)
  assert.equal(timers.pending.filter(Boolean).length, 0)
  assert.equal(FakeSocket.made.length, 4)
})

test('push messages always have their four parts', () => {
  assert.deepEqual(parseSocketData('{"dp":null,"socket_state":null,"log":[{"id":1}],"servers_status":null}'), {
    dp: null,
    socket_state: null,
    log: [{ id: 1 }],
    servers_status: null,
  })
  assert.deepEqual(parseSocketData('{}'), { dp: null, socket_state: null, log: null, servers_status: null })
  assert.throws(() => parseSocketData('not json'))
})

test('messages fall back to English, then to the key', async () => {
  await applyLocale('es')
  assert.equal(locale.value, 'es')
  assert.equal(t('menu.streams'), 'Transmisiones')
  assert.equal(t('no.such.key'), 'no.such.key')
  await applyLocale('xx')
  assert.equal(locale.value, 'es')
  await applyLocale('en')
  assert.equal(t('menu.logout'), 'Log out')
})

test('browser language detection picks the first offered language we have', () => {
  assert.equal(detectBrowserLocale(['de-DE', 'sr-Latn-RS', 'ru']), 'sr')
  assert.equal(detectBrowserLocale(['ES']), 'es')
  assert.equal(detectBrowserLocale(['de', 'fr']), null)
})

test('push client: a refused reconnect leads to the login, an unreachable service keeps the retries', async () => {
  // Each case: what the token check gives after a reconnect failed, and
  // whether the page goes to the login page.
  const cases = [
    { check: async () => 401, login: true, note: 'token refused' },
    { check: async () => 200, login: false, note: 'token taken: the push channel alone is away' },
    { check: async () => { throw new TypeError('Failed to fetch') }, login: false, note: 'service unreachable' },
  ]
  for (const c of cases) {
    let logins = 0
    const checked = []
    const timers = fakeTimers()
    FakeSocket.made = []
    const ch = openPush(() => {}, {
      token: 't', location: { protocol: 'http:', host: 'h' }, WebSocketImpl: FakeSocket, ...timers,
      onFailure: () => logins++,
      checkToken: (tok) => {
        checked.push(tok)
        return c.check()
      },
    })
    ch.socket.onopen()
    // A drop that was up is not checked: the service may just be restarting.
    ch.socket.onclose({})
    assert.deepEqual(checked, [], c.note)
    timers.fire()
    const retried = ch.socket
    retried.onerror({})
    retried.onclose({})
    assert.deepEqual(checked, ['t'], c.note)
    await new Promise((r) => setTimeout(r, 0))
    assert.equal(logins, c.login ? 1 : 0, c.note)
    assert.equal(timers.pending.filter(Boolean).length, c.login ? 0 : 1, c.note)
    assert.equal(retried.closed === true, c.login, c.note)
    ch.close()
  }
})

test('push client: a reconnect that comes up before the token check answers stays', async () => {
  let logins = 0
  let answer
  const timers = fakeTimers()
  FakeSocket.made = []
  const ch = openPush(() => {}, {
    token: 't', location: { protocol: 'http:', host: 'h' }, WebSocketImpl: FakeSocket, ...timers,
    onFailure: () => logins++,
    checkToken: () => new Promise((r) => (answer = r)),
  })
  ch.socket.onopen()
  ch.socket.onclose({})
  timers.fire()
  ch.socket.onclose({})
  timers.fire()
  ch.socket.onopen()
  answer(401)
  await new Promise((r) => setTimeout(r, 0))
  assert.equal(logins, 0)
  assert.equal(ch.socket.closed, false)
  ch.close()
})
