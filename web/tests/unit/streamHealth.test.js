// The end history of the streams: ends of the log push, the stored events
// merged with them, and which streams read as failing.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { FAILING_ENDS, WINDOW_MS, healthOf, mergeEvents, recordEnds, useStreamHealth } from '../../src/lib/streamHealth.js'
import { mount, settle } from './mount.js'

const NOW = Date.parse('2026-03-01T12:00:00Z')
const at = (msAgo) => new Date(NOW - msAgo).toISOString()
const end = (id, msAgo, message = 'Process #9 exited with error: exit status 1') => ({ id: 0, source_id: id, message, event: 2, timestamp: at(msAgo) })

test('ends of the log push are counted per stream within the window', () => {
  const records = [
    { id: 0, source_id: 1, message: 'frame=1', event: 0, timestamp: at(3000) },
    { id: 0, source_id: 1, message: 'started', event: 1, timestamp: at(2900) },
    end(1, 2000, 'first'),
    end(1, 1000, 'second'),
    end(2, WINDOW_MS + 1000, 'long ago'),
  ]
  const { ends, ended } = recordEnds(new Map(), records, NOW)
  assert.deepEqual(ended.map((r) => r.message), ['first', 'second', 'long ago'])
  assert.deepEqual(healthOf({ id: 1, is_active: true }, ends, NOW), { count: 2, text: 'second', failing: false })
  // An end older than the window counts no more, its text stays.
  assert.deepEqual(healthOf({ id: 2, is_active: true }, ends, NOW), { count: 0, text: 'long ago', failing: false })
  assert.deepEqual(healthOf({ id: 3, is_active: true }, ends, NOW), { count: 0, text: '', failing: false })
  // A push without ends leaves the map as it was.
  assert.equal(recordEnds(ends, [{ source_id: 1, event: 0, message: 'x' }], NOW).ends, ends)
  assert.equal(recordEnds(ends, null, NOW).ends, ends)
})

test('a stream meant to run that keeps ending is failing; one that is stopped is not', () => {
  let ends = new Map()
  for (let i = 0; i < FAILING_ENDS; i++) ends = recordEnds(ends, [end(7, 1000 * (FAILING_ENDS - i))], NOW).ends
  const cases = [
    { stream: { id: 7, is_active: true }, now: NOW, failing: true, count: FAILING_ENDS },
    { stream: { id: 7, is_active: false }, now: NOW, failing: false, count: FAILING_ENDS },
    // The window slides: later, the same ends no longer make a stream that
    // runs again failing.
    { stream: { id: 7, is_active: true, state: { pid: 3 } }, now: NOW + WINDOW_MS, failing: false, count: 0 },
  ]
  for (const c of cases) {
    const h = healthOf(c.stream, ends, c.now)
    assert.equal(h.failing, c.failing, JSON.stringify(c))
    assert.equal(h.count, c.count, JSON.stringify(c))
  }
})

test('stored events are merged with the pushed ends without counting one twice', () => {
  // Pushed: two ends, the newer one not stored yet when the events were read.
  let ends = recordEnds(new Map(), [end(4, 60_000, 'older'), end(4, 1000, 'newest')], NOW).ends
  const events = [
    { id: 10, source_id: 4, event: 1, timestamp: at(200_000) },
    { id: 11, source_id: 4, event: 2, timestamp: at(180_000) },
    { id: 12, source_id: 4, event: 1, timestamp: at(100_000) },
    { id: 13, source_id: 4, event: 2, timestamp: at(60_000) },
    { id: 14, source_id: 4, event: 2, timestamp: at(WINDOW_MS + 5000) },
    { id: 15, source_id: 4, event: 2, timestamp: 'not a time' },
  ]
  ends = mergeEvents(ends, 4, events, NOW)
  assert.deepEqual(healthOf({ id: 4, is_active: true }, ends, NOW), { count: 3, text: 'newest', failing: true })
  // A stream without any stored events keeps what was pushed.
  ends = mergeEvents(ends, 5, null, NOW)
  assert.deepEqual(healthOf({ id: 5, is_active: true }, ends, NOW), { count: 0, text: '', failing: false })
})

test('a crash loop stays failing while its restart waits longer than the window, until it runs or is stopped', () => {
  let ends = new Map()
  for (let i = 0; i < FAILING_ENDS; i++) ends = recordEnds(ends, [end(8, 1000 * (FAILING_ENDS - i))], NOW).ends
  const later = NOW + WINDOW_MS + 60_000
  const cases = [
    { what: 'waiting to start again', stream: { id: 8, is_active: true, state: null }, failing: true },
    { what: 'an empty state', stream: { id: 8, is_active: true, state: { pid: 0 } }, failing: true },
    { what: 'running again', stream: { id: 8, is_active: true, state: { pid: 42 } }, failing: false },
    { what: 'deactivated', stream: { id: 8, is_active: false, state: null }, failing: false },
  ]
  for (const c of cases) assert.equal(healthOf(c.stream, ends, later).failing, c.failing, c.what)
  // Stopped by the operator: no longer held, also when started again.
  const stopped = recordEnds(ends, [end(8, 0, 'Process stopped')], NOW).ends
  assert.equal(healthOf({ id: 8, is_active: true, state: null }, stopped, later).failing, false)
  // Ends too few to make it failing hold nothing either.
  const few = recordEnds(new Map(), [end(9, 2000), end(9, 1000)], NOW).ends
  assert.equal(healthOf({ id: 9, is_active: true, state: null }, few, later).failing, false)
})

test('a visit asks the stored ends of the streams that wait to start in its first list, once each', async () => {
  const asked = []
  const calls = {
    streamEvents: async (id) => {
      asked.push(id)
      return [2000, 1500, 1000].map((ms, i) => ({ id: i, source_id: id, event: 2, timestamp: new Date(Date.now() - ms).toISOString() }))
    },
  }
  const { result, unmount } = mount(() => useStreamHealth(calls))
  const waiting = { id: 1, is_active: true, state: null }
  const list = [waiting, { id: 2, is_active: true, state: { pid: 5 } }, { id: 3, is_active: false, state: null }]
  result.onList([])
  result.onList(list)
  result.onList(list)
  await settle()
  assert.deepEqual(asked, [1])
  assert.equal(result.health(waiting).failing, true)
  // A later list asks nothing more: later ends come with the pushes.
  result.onList([...list, { id: 4, is_active: true, state: null }])
  await settle()
  assert.deepEqual(asked, [1])
  unmount()
})
