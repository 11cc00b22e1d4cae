// The stream table's composable against fake calls and a fake push channel:
// what it reads on opening, and that a push which changes nothing, or only
// one stream, leaves the rest of the table as it was.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useStreamTable } from '../../src/lib/useStreamTable.js'
import { mount, settle } from './mount.js'

function fakePush() {
  const channel = { handler: null, onReconnect: null }
  channel.subscribe = (handler, { onReconnect } = {}) => {
    channel.handler = handler
    channel.onReconnect = onReconnect
    return { lost: { value: false } }
  }
  channel.push = (data) => channel.handler({ dp: null, socket_state: null, log: null, servers_status: null, ...data })
  return channel
}

const listed = () => [
  { id: 1, name: 'a', group: '', profile_id: 1, is_active: true, server_id: 0, state: { pid: 9, cpu: 1, uptime: '00:00:01' } },
  { id: 2, name: 'b', group: 'g', profile_id: 1, is_active: false, server_id: 3, state: null },
]

test('stream table: read on opening, and a push redraws only what it changed', async () => {
  const channel = fakePush()
  const posted = []
  const calls = {
    processes: { list: async () => listed(), streamEvents: async () => [] },
    profiles: { list: async () => [{ id: 1, profile: { name: 'card' } }] },
    servers: { list: async () => [{ id: 3, name: 'edge', status_code: 'Online' }] },
    settings: { streamTable: async (body) => posted.push(body) },
  }
  const settings = { state: { client_interfaces: { stream_table: { name: true }, sort_stream_table: {} } } }
  const { result, unmount } = mount(() => useStreamTable({ calls, subscribe: channel.subscribe, settings }))
  await settle()
  assert.deepEqual(result.table.value.map((e) => [e.section.id, e.groups.map((g) => g.rows.map((r) => r.name))]), [
    [0, [['a']]],
    [-1, []],
    [3, [['b']]],
  ])
  assert.equal(result.profiles.value.get(1), 'card')
  assert.equal(posted.length, 1)
  assert.equal(posted[0].stream_table.name, true)

  // The same list and the same server status again: the table stays the
  // same object, so nothing is drawn again.
  const table = result.table.value
  const [a, b] = result.streams.value
  channel.push({ dp: listed(), servers_status: [{ id: 3, name: 'edge', status_code: 'Online' }] })
  await settle()
  assert.equal(result.table.value, table)

  // One uptime moved: that stream's record is new, the other's is kept.
  const next = listed()
  next[0].state.uptime = '00:00:02'
  channel.push({ dp: next })
  await settle()
  assert.notEqual(result.streams.value[0], a)
  assert.equal(result.streams.value[1], b)
  unmount()
})
