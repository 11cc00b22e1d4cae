import { mock, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  COLUMN_KEYS,
  DATA_COLUMNS,
  SORT_KEYS,
  actionKind,
  applyServerStatus,
  buildTable,
  cpuCell,
  cycleSort,
  defaultSorts,
  groupNames,
  keepUnchanged,
  makeSections,
  pidCell,
  preferencesFrom,
  profileColorIndex,
  recordCpu,
  runBulk,
  sectionIdOf,
  setSort,
  stateKind,
  tableLines,
  visibleLines,
} from '../../src/lib/streamTable.js'

const stream = (id, extra = {}) => ({
  id,
  name: `s${id}`,
  group: '',
  profile_id: 1,
  is_active: false,
  server_id: 0,
  next_cron: null,
  state: null,
  ...extra,
})

const names = (table) => table.map(({ section, groups }) => [section.id, groups.map((g) => [g.name, g.rows.map((r) => r.name)])])

test('streams are placed by server id: Local, a known server, Unset for unknown or deleted servers', () => {
  const sections = makeSections([{ id: 3, name: 'edge', status_code: 'Online' }])
  assert.deepEqual(sections.map((s) => s.id), [0, -1, 3])
  const cases = [
    [{ server_id: 0 }, 0],
    [{ server_id: undefined }, 0],
    [{ server_id: null }, 0],
    [{ server_id: 3 }, 3],
    [{ server_id: 9 }, -1], // a deleted server
    [{ server_id: -1 }, -1],
  ]
  for (const [extra, want] of cases) assert.equal(sectionIdOf(stream(1, extra), sections), want, JSON.stringify(extra))

  // A status push updates the section with the same id and adds none.
  const pushed = applyServerStatus(sections, [{ id: 3, name: 'edge2', status_code: 'Offline' }, { id: 8, name: 'new' }])
  assert.deepEqual(pushed.map((s) => [s.id, s.status_code]), [[0, undefined], [-1, undefined], [3, 'Offline']])
  assert.equal(pushed[2].name, 'edge2')
  assert.equal(sections[2].status_code, 'Online')
  assert.equal(applyServerStatus(sections, null), sections)

  // Without a server list (the request failed) the fixed sections remain.
  const bare = makeSections(undefined)
  const table = buildTable([stream(1), stream(2, { server_id: 5 })], bare)
  assert.deepEqual(names(table), [[0, [['', ['s1']]]], [-1, [['', ['s2']]]]])
})

test('name filter ignores case, groups come empty first then by name, group filter keeps one', () => {
  const list = [
    stream(1, { name: 'Cam-B', group: 'zoo' }),
    stream(2, { name: 'cam-a', group: '' }),
    stream(3, { name: 'other', group: 'alpha' }),
    stream(4, { name: 'CAM-c', group: 'alpha' }),
  ]
  const sections = makeSections([])
  assert.deepEqual(names(buildTable(list, sections)).at(0), [0, [['', ['cam-a']], ['alpha', ['other', 'CAM-c']], ['zoo', ['Cam-B']]]])
  assert.deepEqual(names(buildTable(list, sections, { nameFilter: 'cAm' })).at(0), [0, [['', ['cam-a']], ['alpha', ['CAM-c']], ['zoo', ['Cam-B']]]])
  assert.deepEqual(names(buildTable(list, sections, { groupFilter: 'alpha' })).at(0), [0, [['alpha', ['other', 'CAM-c']]]])
  assert.deepEqual(groupNames(list), ['alpha', 'zoo'])
})

test('sorting: state fields, uptime as seconds, numbers as numbers, text in lower case, desc reverses', () => {
  const list = [
    stream(1, { name: 'b', profile_id: 10, state: { pid: 300, cpu: 2.5, uptime: '0:01:00' } }),
    stream(2, { name: 'A', profile_id: 9, state: { pid: 20, cpu: 10, uptime: '1:00:00' } }),
    stream(3, { name: 'c', profile_id: 100, state: null }),
  ]
  const order = (key, dir) => buildTable(list, makeSections([]), { sorts: { ...defaultSorts(), [key]: dir } })[0].groups[0].rows.map((r) => r.id)
  const cases = [
    ['pid', 'asc', [3, 2, 1]], // no state sorts as 0
    ['pid', 'desc', [1, 2, 3]],
    ['cpu', 'asc', [3, 1, 2]],
    ['uptime', 'asc', [3, 1, 2]], // "1:00:00" is above "0:01:00" although text would say otherwise
    ['profile_id', 'asc', [2, 1, 3]], // 9 < 10 < 100 as numbers
    ['name', 'asc', [2, 1, 3]], // "A" sorts with "a"
    ['name', 'desc', [3, 1, 2]],
    ['next_cron', 'asc', [1, 2, 3]], // records compare equal: list order stays
    ['name', 'none', [1, 2, 3]],
  ]
  for (const [key, dir, want] of cases) assert.deepEqual(order(key, dir), want, `${key} ${dir}`)
})

test('only one column is sorted and a header cycles none, asc, desc, none', () => {
  let sorts = setSort(defaultSorts(), 'pid', 'asc')
  sorts = setSort(sorts, 'name', 'desc')
  assert.equal(sorts.pid, 'none')
  assert.equal(sorts.name, 'desc')
  assert.deepEqual(Object.entries(sorts).filter(([, v]) => v !== 'none'), [['name', 'desc']])

  const seen = []
  let s = defaultSorts()
  for (let i = 0; i < 4; i++) {
    s = cycleSort(s, 'cpu')
    seen.push(s.cpu)
  }
  assert.deepEqual(seen, ['asc', 'desc', 'none', 'asc'])
  // Cycling one column resets another that was sorted.
  assert.equal(cycleSort(setSort(defaultSorts(), 'uptime', 'desc'), 'pid').uptime, 'none')
})

test('preferences start from the defaults and take what the settings store holds, extra keys kept', () => {
  const p = preferencesFrom({ stream_table: { pid: true, gpu: false }, sort_stream_table: { name: 'asc' } })
  assert.equal(p.stream_table.pid, true)
  assert.equal(p.stream_table.cpu, false)
  assert.equal(p.stream_table.gpu, false)
  assert.equal(p.sort_stream_table.name, 'asc')
  assert.equal(p.sort_stream_table.profile_id, 'none')
  assert.deepEqual(preferencesFrom(undefined).stream_table.copy_action, false)
})

test('cell rules: state badge, PID and the action of a row', () => {
  const local = { id: 0 }
  const unset = { id: -1 }
  const offline = { id: 4, status_code: 'Offline' }
  const running = stream(1, { is_active: true, state: { pid: 42, cpu: 0, uptime: '0:00:01' } })
  const starting = stream(2, { is_active: true })
  const stopped = stream(3)
  const cases = [
    [running, local, 'active', 42, 'stop'],
    [starting, local, 'starting', 'waiting', 'stop'],
    [stopped, local, 'inactive', '-', 'start'],
    [stopped, unset, 'unset', '-', 'note'],
    [running, unset, 'unset', 42, 'note'],
    [stopped, offline, 'inactive', '-', 'unknown'],
    // The empty state (pid 0) of a stream whose child was lost is no run.
    [stream(5, { state: { pid: 0 } }), local, 'unknown', '-', 'start'],
  ]
  for (const [p, sec, badge, pid, action] of cases) {
    assert.equal(stateKind(p, sec.id), badge, `badge of ${p.name} in ${sec.id}`)
    assert.equal(pidCell(p), pid, `pid of ${p.name}`)
    assert.equal(actionKind(p, sec), action, `action of ${p.name} in ${sec.id}`)
  }
  assert.deepEqual([0, 17, 18, 37, -1].map(profileColorIndex), [0, 17, 0, 1, 17])
  // An offline server's streams are unknown, and a failing stream reads so
  // whatever its last sample; a section that is not there stays as it was.
  const badges = [
    [running, offline.id, { statusCode: 'Offline' }, 'unknown'],
    [starting, offline.id, { statusCode: 'Offline', failing: true }, 'unknown'],
    [running, unset.id, { failing: true }, 'unset'],
    [running, local.id, { failing: true }, 'failing'],
    [starting, local.id, { failing: true }, 'failing'],
    [running, 4, { statusCode: 'Online' }, 'active'],
  ]
  for (const [p, sectionId, opts, badge] of badges) {
    assert.equal(stateKind(p, sectionId, opts), badge, `badge of ${p.name} with ${JSON.stringify(opts)}`)
  }
})

test('CPU cell keeps the last two readings', () => {
  let h = new Map()
  const at = (extra) => stream(1, extra)
  const show = (p, sec = 0) => {
    h = recordCpu(h, [p])
    return cpuCell(p, h, sec)
  }
  assert.equal(show(at({ is_active: true, state: { pid: 5, cpu: 0 } })), '-') // first reading is 0
  assert.equal(show(at({ is_active: true, state: { pid: 5, cpu: 12.345 } })), '12.35%')
  assert.equal(show(at({ is_active: true, state: { pid: 5, cpu: 0 } })), '0.00%') // an earlier reading was above 0
  assert.equal(show(at({ is_active: true, state: { pid: 5, cpu: 0 } })), '-') // both kept readings are 0
  assert.equal(show(at({ is_active: true, state: { pid: 5, cpu: 3 } })), '3.00%')
  assert.equal(show(at({ is_active: true, state: null })), '3.00%') // active without state: last reading
  assert.equal(show(at({ is_active: false, state: null })), '-')
  assert.equal(show(at({ is_active: true, state: { pid: 5, cpu: 7 } }), -1), '-') // Unset section
  assert.equal(cpuCell(stream(9, { is_active: true }), new Map(), 0), '-') // no reading yet
})

// Records the requests of a bulk run with the (fake) clock's time.
function recorder(now) {
  const sent = []
  return {
    sent,
    send: async (op, p) => {
      sent.push([op, p.id, now()])
      return { ok: true, status: 200 }
    },
  }
}

const flush = () => new Promise((r) => setImmediate(r))

test('Start all waits start_delay before each start, one request at a time', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 })
  const list = [stream(1), stream(2, { is_active: true }), stream(3), stream(4)]
  const rec = recorder(() => Date.now())
  const done = runBulk('start', list, { delayMs: 2000, send: rec.send })
  // Changes to the list after the press do not matter.
  list.push(stream(5))
  await flush()
  t.mock.timers.tick(1999)
  await flush()
  assert.deepEqual(rec.sent, [])
  for (let i = 0; i < 3; i++) {
    t.mock.timers.tick(i === 0 ? 1 : 2000)
    await flush()
  }
  assert.equal(await done, true)
  assert.deepEqual(rec.sent, [['start', 1, 2000], ['start', 3, 4000], ['start', 4, 6000]])
})

test('Stop all and Restart all go over the active streams in list order', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 })
  const list = [stream(1, { is_active: true }), stream(2), stream(3, { is_active: true })]
  const stop = recorder(() => Date.now())
  assert.equal(await runBulk('stop', list, { delayMs: 500, send: stop.send }), true)
  assert.deepEqual(stop.sent, [['stop', 1, 0], ['stop', 3, 0]])

  const restart = recorder(() => Date.now())
  const done = runBulk('restart', list, { delayMs: 1000, send: restart.send })
  for (let i = 0; i < 2; i++) {
    await flush()
    t.mock.timers.tick(1000)
  }
  await flush()
  assert.equal(await done, true)
  assert.deepEqual(restart.sent, [['stop', 1, 0], ['start', 1, 1000], ['stop', 3, 1000], ['start', 3, 2000]])
})

test('a bulk run ends at a 401 and goes on after a failed request', async () => {
  const list = [stream(1), stream(2), stream(3)]
  const sent = []
  const errors = []
  const send = async (op, p) => {
    sent.push(p.id)
    if (p.id === 1) throw new Error('network')
    if (p.id === 2) return undefined
    return { ok: true }
  }
  assert.equal(await runBulk('start', list, { send, onError: (e) => errors.push(e.message) }), false)
  assert.deepEqual(sent, [1, 2])
  assert.deepEqual(errors, ['network'])
  // No delay means no waiting at all.
  const noWait = mock.fn(async () => {})
  await runBulk('start', [stream(1)], { delayMs: 0, send: async () => ({}), sleep: noWait })
  assert.equal(noWait.mock.callCount(), 0)
})

test('the column lists come from one table: switches, sort keys and the shown data columns agree', () => {
  assert.deepEqual(COLUMN_KEYS, ['pid', 'name', 'cpu', 'uptime', 'next_cron', 'profile', 'delete_action', 'copy_action'])
  assert.deepEqual(SORT_KEYS, ['pid', 'name', 'cpu', 'uptime', 'next_cron', 'profile_id', 'delete_action', 'copy_action'])
  assert.deepEqual(DATA_COLUMNS.map((c) => `${c.key}:${c.sortKey}`), ['pid:pid', 'name:name', 'profile:profile_id', 'cpu:cpu', 'uptime:uptime', 'next_cron:next_cron'])
  // Every shown column sorts under a key the stored sort orders have.
  for (const c of DATA_COLUMNS) assert.ok(Object.hasOwn(defaultSorts(), c.sortKey), c.key)
})

test('a pushed list keeps the records of unchanged streams, and itself when nothing changed', () => {
  const before = [stream(1), stream(2, { state: { pid: 5, cpu: 1.5, uptime: '00:00:01' } }), stream(3)]
  const copy = () => JSON.parse(JSON.stringify(before))
  // Nothing changed: the list as it was, so nothing is drawn again.
  assert.equal(keepUnchanged(before, copy()), before)

  const cases = [
    { what: 'one uptime moved', edit: (l) => (l[1].state.uptime = '00:00:02'), kept: [0, 2] },
    { what: 'a field appeared', edit: (l) => (l[0].next_cron = { time: 'x', action: 1 }), kept: [1, 2] },
    { what: 'reordered', edit: (l) => l.reverse(), kept: [0, 1, 2] },
    { what: 'one removed', edit: (l) => l.splice(1, 1), kept: [0, 2] },
    { what: 'one added', edit: (l) => l.push(stream(4)), kept: [0, 1, 2] },
    { what: 'same id, a record in place of null', edit: (l) => (l[2].state = { pid: 0 }), kept: [0, 1] },
  ]
  for (const c of cases) {
    const next = copy()
    c.edit(next)
    const out = keepUnchanged(before, next)
    assert.notEqual(out, before, c.what)
    assert.deepEqual(out, next, c.what)
    const keptIdx = before.map((p, i) => (out.includes(p) ? i : -1)).filter((i) => i >= 0)
    assert.deepEqual(keptIdx, c.kept, c.what)
  }
  assert.equal(keepUnchanged([], before), before)
})

test('a status push that changes nothing keeps the sections; the CPU readings stay the same map', () => {
  const sections = makeSections([{ id: 3, name: 'edge', status_code: 'Online' }])
  assert.equal(applyServerStatus(sections, [{ id: 3, name: 'edge', status_code: 'Online' }]), sections)
  const moved = applyServerStatus(sections, [{ id: 3, status_code: 'Offline' }])
  assert.equal(moved[0], sections[0])
  assert.notEqual(moved[2], sections[2])

  const running = [stream(1, { state: { pid: 5, cpu: 2 } })]
  const h1 = recordCpu(recordCpu(new Map(), running), running)
  assert.equal(recordCpu(h1, running), h1)
  assert.notEqual(recordCpu(h1, [stream(1, { state: { pid: 5, cpu: 3 } })]), h1)
})

test('the table as lines: section and group headers, rows keyed by stream, and the part drawn', () => {
  const sections = makeSections([{ id: 3, name: 'edge' }])
  const table = buildTable([stream(1, { group: 'b' }), stream(2), stream(3, { server_id: 3 })], sections)
  assert.deepEqual(tableLines(table).map((l) => `${l.kind}:${l.key}:${l.sectionIndex}`), [
    'row:r2:0',
    'group:g0:b:0',
    'row:r1:0',
    'section:s-1:1',
    'section:s3:2',
    'row:r3:2',
  ])

  const cases = [
    { what: 'at the top', top: 100, view: 800, want: { first: 0, end: 34 } },
    { what: 'scrolled into the middle', top: -4000, view: 800, want: { first: 60, end: 116 } },
    { what: 'past the end', top: -50_000, view: 800, want: { first: 980, end: 1000 } },
    { what: 'a table below the screen', top: 2000, view: 800, want: { first: 0, end: 20 } },
  ]
  for (const c of cases) {
    assert.deepEqual(visibleLines(1000, { top: c.top, viewHeight: c.view, linePx: 50, overscan: 20 }), c.want, c.what)
  }
})
