// The composables of the live views and of the file area against fake
// calls and a fake push channel: what they read on opening, what a push
// or a reconnect changes, and what the operator is told.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ApiError } from '../../src/lib/api/client.js'
import { t } from '../../src/lib/i18n.js'
import { MAX_LINES } from '../../src/lib/streamLog.js'
import { useFileArea } from '../../src/lib/useFileArea.js'
import { useLogLines } from '../../src/lib/useLogLines.js'
import { useServerList } from '../../src/lib/useServerList.js'
import { useServerLog } from '../../src/lib/useServerLog.js'
import { useStatusBoard } from '../../src/lib/useStatusBoard.js'
import { mount, quietly, settle } from './mount.js'

// A push channel: push(data) hands a message to the subscriber,
// reconnect() runs its onReconnect.
function fakePush() {
  const channel = { handler: null, onReconnect: null, lost: { value: false } }
  channel.subscribe = (handler, { onReconnect } = {}) => {
    channel.handler = handler
    channel.onReconnect = onReconnect
    return { lost: channel.lost }
  }
  channel.push = (data) => channel.handler({ dp: null, socket_state: null, log: null, servers_status: null, ...data })
  channel.reconnect = () => channel.onReconnect()
  return channel
}

// A call that answers with the next of `replies` (a function runs, so it
// may throw or wait) and records its arguments.
function scripted(replies) {
  const args = []
  const fn = async (...a) => {
    args.push(a)
    const r = replies.length > 1 ? replies.shift() : replies[0]
    return typeof r === 'function' ? r(...a) : r
  }
  fn.args = args
  return fn
}

const refused = (status, text) => () => {
  throw new ApiError('call', { status, text })
}

const line = (id, source = 4, message = `line ${id}`) => ({ id, source_id: source, message, timestamp: new Date().toISOString() })

test('log lines: read on opening and on a filter change, only the latest reply kept, pushes on top', async () => {
  const replies = []
  const log = scripted([() => new Promise((resolve) => replies.push(resolve))])
  const push = fakePush()
  const { result } = mount(() => useLogLines('4', { calls: { log }, subscribe: push.subscribe }))
  await settle()
  assert.equal(log.args.length, 1)
  assert.deepEqual(log.args[0].slice(0, 2), ['4', MAX_LINES])
  assert.equal(log.args[0][2].filter, '')

  // A filter typed while the first query is out: the older reply is dropped.
  result.filter.value = 'err'
  await settle()
  assert.equal(log.args.length, 2)
  assert.equal(log.args[1][2].filter, 'err')
  replies[1]([line(2, 4, 'err two')])
  await settle()
  replies[0]([line(1)])
  await settle()
  assert.deepEqual(result.lines.value.map((l) => l.id), [2])

  // Pushes of this stream go on top, others are left out; the filter holds.
  push.push({ log: [line(3, 4, 'err three'), line(9, 5, 'err other'), line(4, 4, 'fine')] })
  assert.deepEqual(result.lines.value.map((l) => l.id), [4, 3, 2])
  assert.deepEqual(result.shown.value.map((l) => l.id), [3, 2])

  // Back after a drop: read again.
  push.reconnect()
  await settle()
  assert.equal(log.args.length, 3)
})

test('log lines: held while the operator reads, the waiting ones counted and put on top on the way back', async () => {
  const push = fakePush()
  const { result } = mount(() => useLogLines('4', { calls: { log: scripted([[line(2), line(1)]]) }, subscribe: push.subscribe }))
  await settle()
  const before = result.lines.value
  result.hold(true)
  push.push({ log: [line(3), line(9, 5)] })
  push.push({ log: [line(4), line(5)] })
  assert.equal(result.lines.value, before, 'what is read does not move')
  assert.equal(result.waiting.value, 3)

  result.hold(false)
  assert.deepEqual(result.lines.value.map((l) => l.id), [5, 4, 3, 2, 1])
  assert.equal(result.lines.value[3], before[0], 'kept lines stay the same entries')
  assert.equal(result.waiting.value, 0)
  push.push({ log: [line(6)] })
  assert.equal(result.lines.value[0].id, 6, 'live again')

  // A reload while held replaces the lines and forgets what waited.
  result.hold(true)
  push.push({ log: [line(7)] })
  push.reconnect()
  await settle()
  assert.equal(result.waiting.value, 0)
  result.hold(false)
  assert.deepEqual(result.lines.value.map((l) => l.id), [2, 1])
})

test('log lines: clearing asks first, and empties only what the service cleared', async () => {
  const cases = [
    { what: 'declined', confirm: false, reply: {}, calls: 0, left: 1 },
    { what: 'cleared', confirm: true, reply: {}, calls: 1, left: 0 },
    { what: 'refused', confirm: true, reply: refused(500, 'no'), calls: 1, left: 1 },
    { what: '401', confirm: true, reply: undefined, calls: 1, left: 1 },
  ]
  for (const c of cases) {
    globalThis.confirm = () => c.confirm
    const clearLog = scripted([c.reply])
    const { result } = mount(() => useLogLines('4', { calls: { log: scripted([[line(1)]]), clearLog }, subscribe: fakePush().subscribe }))
    await settle()
    await quietly(result.clearLog)
    assert.equal(clearLog.args.length, c.calls, c.what)
    assert.equal(result.lines.value.length, c.left, c.what)
  }
})

test('server list: read on opening, replaced by pushes, and a delete that says how many streams it concerns', async () => {
  const push = fakePush()
  const list = scripted([[{ id: 2, name: 'a' }], [{ id: 2, name: 'a' }, { id: 3, name: 'b' }]])
  const remove = scripted([{}])
  const streams = scripted([[{ server_id: 2 }, { server_id: 2 }, { server_id: 0 }], refused(500, 'no'), undefined])
  const { result } = mount(() => useServerList({ calls: { servers: { list, remove }, processes: { list: streams } }, subscribe: push.subscribe }))
  await settle()
  assert.equal(result.loaded.value, true)
  assert.deepEqual(result.servers.value, [{ id: 2, name: 'a' }])

  push.push({ servers_status: [{ id: 5, name: 'pushed' }] })
  assert.deepEqual(result.servers.value, [{ id: 5, name: 'pushed' }])
  push.push({ dp: [] })
  assert.deepEqual(result.servers.value, [{ id: 5, name: 'pushed' }], 'other pushes leave it')

  const questions = []
  globalThis.confirm = (q) => {
    questions.push(q)
    return true
  }
  await result.remove({ id: 2, name: 'a' })
  assert.deepEqual(remove.args, [[2]])
  assert.deepEqual(result.servers.value.map((s) => s.id), [2, 3], 'read again after the delete')
  // The stream list cannot be read: the plain question.
  await quietly(() => result.remove({ id: 3, name: 'b' }))
  // A 401 on the stream list: no question, no delete.
  await result.remove({ id: 3, name: 'b' })
  assert.deepEqual(questions, [t('servers.delete_confirm_used', { name: 'a', count: 2 }), t('servers.delete_confirm', { name: 'b' })])
  assert.deepEqual(remove.args, [[2], [3]])
})

test('status board: figures and uptimes read on opening and kept under the pushes', async () => {
  globalThis.localStorage = { getItem: () => 'token' }
  const push = fakePush()
  const metrics = scripted([{ cpu_usage: 1 }, { cpu_usage: 99 }])
  const uptime = scripted([{ uptime: '90%', nested_servers_uptime: [{ server_id: 2, uptime: '50%' }] }])
  const act = scripted([{}])
  const calls = { system: { metrics, uptime }, processes: { act, streamEvents: scripted([[]]) } }
  const { result, unmount } = mount(() => useStatusBoard({ calls, subscribe: push.subscribe }))
  await settle()
  assert.equal(metrics.args.length, 1)
  assert.equal(result.cards.value[0].metrics.cpu_usage, 1)

  push.push({ socket_state: { system_metrics: { cpu_usage: 50 } }, servers_status: [{ id: 2, name: 'child', status_code: 'Online' }], dp: [{ id: 8, server_id: 2 }] })
  const [local, child] = result.cards.value
  assert.equal(local.metrics.cpu_usage, 50)
  assert.equal(child.uptime.uptime, '50%', "the child's entry of the uptime tree")
  assert.deepEqual(child.streams.map((s) => s.id), [8])

  // Back after a drop: the tree is read again, the pushed figures stay.
  push.reconnect()
  await settle()
  assert.equal(metrics.args.length, 2)
  assert.equal(result.cards.value[0].metrics.cpu_usage, 50)

  await result.act('stop', { id: 8 })
  assert.deepEqual(act.args, [[8, 'stop']])
  unmount()

  // Without a token nothing is read (the push client goes to the login).
  globalThis.localStorage = { getItem: () => null }
  const none = scripted([{}])
  const alone = mount(() => useStatusBoard({ calls: { system: { metrics: none, uptime: none }, processes: calls.processes }, subscribe: fakePush().subscribe }))
  await settle()
  alone.unmount()
  assert.equal(none.args.length, 0)
  delete globalThis.localStorage
})

test("server log: its rows once read, or the failure", async () => {
  const cases = [
    { reply: { data: [{ id: 1 }] }, state: 'ready', rows: [{ id: 1 }] },
    { reply: { data: null }, state: 'ready', rows: [] },
    { reply: refused(500, 'no'), state: 'failed', rows: [] },
    { reply: undefined, state: 'loading', rows: [] },
  ]
  for (const c of cases) {
    const logs = scripted([c.reply])
    const { result } = mount(() => useServerLog(2, { calls: { logs } }))
    assert.equal(result.state.value, 'loading')
    await quietly(settle)
    assert.deepEqual(logs.args, [[2]])
    assert.equal(result.state.value, c.state)
    assert.deepEqual(result.rows.value, c.rows)
  }
})

test('file area: the listing, the refusals it tells apart, and the top once a parent is refused', async () => {
  const folder = (path) => ({ path, folders: [{ name: 'sub' }], files: [{ name: 'a.ts', size: 3 }] })
  const cases = [
    { reply: folder('/srv'), failure: null, path: '/srv' },
    { reply: refused(403, 'Directory listing is disabled'), failure: 'switched_off', path: '/' },
    { reply: refused(403, 'forbidden'), failure: 'no_access', path: '/' },
    { reply: refused(500, 'boom'), failure: 'network', path: '/' },
    { reply: () => 'not a folder', failure: 'network', path: '/' },
  ]
  for (const c of cases) {
    const list = scripted([c.reply])
    const { result } = mount(() => useFileArea({ calls: { list } }))
    await quietly(settle)
    assert.deepEqual(list.args, [['']], 'the first listing is of the current folder')
    assert.equal(result.failure.value, c.failure)
    assert.equal(result.shownPath.value, c.path)
    assert.equal(result.loading.value, false)
  }

  // The parent of /srv refused as outside the area: /srv is the top, for
  // this opening and the next ones.
  const list = scripted([folder('/srv'), refused(400, 'path is outside working directory')])
  const { result } = mount(() => useFileArea({ calls: { list } }))
  await settle()
  assert.equal(result.root.value, null)
  await result.load('/', { above: true })
  assert.equal(result.root.value, '/srv')
  assert.equal(result.failure.value, null)
  assert.equal(result.shownPath.value, '/srv')
  const again = mount(() => useFileArea({ calls: { list: scripted([folder('/srv')]) } }))
  assert.equal(again.result.root.value, '/srv')
})

test('file area: a folder, an upload and a download, each told when refused', async () => {
  const alerts = []
  globalThis.alert = (text) => alerts.push(text)
  globalThis.FormData ??= class {
    entries = []
    append(...a) {
      this.entries.push(a)
    }
  }
  const list = scripted([{ path: '/srv', folders: [], files: [] }])
  const createFolder = scripted([{}, refused(400, ' exists ')])
  const upload = scripted([{}, refused(413, 'too large')])
  const downloadToken = scripted([{ token: 't1' }, refused(404, 'gone')])
  const assigned = []
  globalThis.location = { assign: (url) => assigned.push(url) }
  const { result } = mount(() => useFileArea({ calls: { list, createFolder, upload, downloadToken }, linkOf: (token) => `link:${token}` }))
  await settle()

  await result.createFolder('new')
  assert.deepEqual(createFolder.args, [['new', '/srv']])
  assert.equal(list.args.length, 2, 'listed again')
  await result.createFolder('new')
  assert.equal(list.args.length, 2)

  const file = new Blob(['x'])
  file.name = 'a.ts'
  await result.upload(file)
  const form = upload.args[0][0]
  const order = typeof form.keys === 'function' ? [...form.keys()] : form.entries.map((e) => e[0])
  assert.deepEqual(order, ['path', 'file'], 'the path goes before the file')
  assert.equal(list.args.length, 3)
  await result.upload(file)

  await result.download('a.ts')
  assert.deepEqual(downloadToken.args, [['/srv/a.ts']])
  assert.deepEqual(assigned, ['link:t1'])
  await quietly(() => result.download('a.ts'))

  assert.deepEqual(alerts, [`${t('files.folder_failed')}: exists`, `${t('files.upload_failed')}: too large`, t('files.download_failed')])
  assert.equal(result.busy.value, false)
  delete globalThis.location
})
