import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  MAX_LINES,
  defaultTimeFields,
  emptyTimeFields,
  EVENTS_CAP,
  logEntry,
  logQueryBody,
  pushedForStream,
  reformatEntry,
  reportClipboardText,
  sessionStatistics,
  shownEntries,
  visibleRuns,
  walkRuns,
  withNewerEntries,
  wrapTimeFields,
} from '../../src/lib/streamLog.js'

const ev = (id, event, timestamp) => ({ id, source_id: 3, event, timestamp })

test('runs are walked from the events', () => {
  const events = [
    ev(1, 2, '2025-01-01T09:00:00Z'), // an end before the first start
    ev(2, 1, '2025-01-01T10:00:00Z'),
    ev(3, 7, '2025-01-01T10:10:00Z'), // not a start or an end
    ev(4, 2, '2025-01-01T10:30:00Z'),
    ev(5, 2, '2025-01-01T10:31:00Z'), // no open run
    ev(6, 1, '2025-01-01T12:00:00+01:00'), // 11:00 UTC, down since the end at 10:30
    ev(7, 1, '2025-01-01T12:00:00Z'), // a start while a run is open
    ev(8, 2, '2025-01-01T12:00:05.5Z'),
    ev(9, 1, '2025-01-01T13:00:05.5Z'),
  ]
  const runs = walkRuns(events)
  assert.deepEqual(runs, [
    { start: '2025-01-01T10:00:00Z', end: '2025-01-01T10:30:00Z', up: 1800, downBefore: null, endEventId: 4 },
    { start: '2025-01-01T12:00:00+01:00', end: null, up: null, downBefore: 1800, endEventId: null },
    { start: '2025-01-01T12:00:00Z', end: '2025-01-01T12:00:05.5Z', up: 5.5, downBefore: null, endEventId: 8 },
    { start: '2025-01-01T13:00:05.5Z', end: null, up: null, downBefore: 3600, endEventId: null },
  ])
  assert.deepEqual(walkRuns(null), [])
  assert.deepEqual(walkRuns([ev(1, 2, '2025-01-01T09:00:00Z')]), [])

  assert.deepEqual(visibleRuns(runs, false), runs.slice(2))
  assert.deepEqual(visibleRuns(runs, true), runs)
  assert.deepEqual(visibleRuns(runs.slice(0, 1), false), runs.slice(0, 1))
})

test('statistics count the end events of the last day, week and month', () => {
  const now = new Date('2025-03-31T12:00:00Z')
  const events = [
    ev(1, 2, '2025-03-31T11:00:00Z'),
    ev(2, 1, '2025-03-31T10:00:00Z'), // a start does not count
    ev(3, 2, '2025-03-30T12:00:00Z'), // exactly 24 hours ago
    ev(4, 2, '2025-03-30T11:59:59Z'),
    ev(5, 2, '2025-03-24T12:00:00Z'),
    ev(6, 2, '2025-03-10T00:00:00Z'),
    ev(7, 2, '2025-02-01T00:00:00Z'),
  ]
  assert.deepEqual(sessionStatistics(events, now), [
    { days: 1, count: 2, since: new Date('2025-03-30T12:00:00Z'), cappedRuns: null },
    { days: 7, count: 4, since: new Date('2025-03-24T12:00:00Z'), cappedRuns: null },
    { days: 30, count: 5, since: new Date('2025-03-01T12:00:00Z'), cappedRuns: null },
  ])
  assert.deepEqual(sessionStatistics(null, now).map((s) => s.count), [0, 0, 0])
})

test('counts over a capped event list say how many runs they cover where older runs may be missing', () => {
  const now = new Date('2025-03-31T12:00:00Z')
  // A run an hour, oldest first, the newest ending half an hour ago.
  const runs = (n) =>
    Array.from({ length: n }, (_, i) => {
      const end = now.getTime() - 30 * 60_000 - (n - 1 - i) * 3600_000
      return [ev(2 * i, 1, new Date(end - 60_000).toISOString()), ev(2 * i + 1, 2, new Date(end).toISOString())]
    }).flat()
  const capped = sessionStatistics(runs(EVENTS_CAP / 2), now)
  // 100 hours back: the day is covered whole, the week and month are not.
  assert.deepEqual(capped.map((s) => [s.count, s.cappedRuns]), [[24, null], [100, 100], [100, 100]])
  // One event short of the cap: the history is all there.
  const whole = runs(EVENTS_CAP / 2).slice(1)
  assert.deepEqual(sessionStatistics(whole, now).map((s) => s.cappedRuns), [null, null, null])
})

test('time fields default to two days around now in UTC', () => {
  // 23:30 UTC is already the next day in zones east of UTC; the dates stay UTC.
  assert.deepEqual(defaultTimeFields(new Date('2025-03-01T23:30:00Z')), {
    fromDate: '2025-02-27', fromHour: 0, fromMinute: 0,
    toDate: '2025-03-03', toHour: 0, toMinute: 0,
  })
})

test('hours and minutes wrap with a carry into the hour and the date', () => {
  const f = (fromDate, fromHour, fromMinute) => ({ fromDate, fromHour, fromMinute, toDate: '2025-01-01', toHour: 5, toMinute: 5 })
  const cases = [
    [f('2025-01-31', 24, 0), f('2025-02-01', 0, 0)],
    [f('2025-03-01', -1, 10), f('2025-02-28', 23, 10)],
    [f('2025-01-01', 10, 60), f('2025-01-01', 11, 0)],
    [f('2025-01-01', 10, -1), f('2025-01-01', 9, 59)],
    [f('2025-12-31', 23, 60), f('2026-01-01', 0, 0)],
    [f('2025-01-01', 0, -1), f('2024-12-31', 23, 59)],
    [f('2025-01-01', 12, 30), f('2025-01-01', 12, 30)],
    [f('', 24, 0), f('', 0, 0)],
    [f('2025-01-01', '', 60), f('2025-01-01', '', 0)],
    [f('2025-01-01', '', ''), f('2025-01-01', '', '')],
  ]
  for (const [given, want] of cases) assert.deepEqual(wrapTimeFields(given), want, JSON.stringify(given))
  assert.deepEqual(
    wrapTimeFields({ fromDate: '2025-01-01', fromHour: 1, fromMinute: 1, toDate: '2025-01-01', toHour: 24, toMinute: -1 }),
    { fromDate: '2025-01-01', fromHour: 1, fromMinute: 1, toDate: '2025-01-01', toHour: 23, toMinute: 59 },
  )
})

test('the log query body carries the filter and the two bounds', () => {
  const fields = { fromDate: '2025-01-02', fromHour: 3, fromMinute: 4, toDate: '2025-01-05', toHour: 23, toMinute: 59 }
  assert.deepEqual(logQueryBody('frame=', fields), {
    filter: 'frame=', from: '2025-01-02T03:04:00Z', to: '2025-01-05T23:59:00Z',
  })
  assert.deepEqual(logQueryBody('', emptyTimeFields()), { filter: '', from: null, to: null })
  // Any empty field of a bound makes that bound null.
  assert.deepEqual(logQueryBody('x', { ...fields, fromHour: '' }), { filter: 'x', from: null, to: '2025-01-05T23:59:00Z' })
  assert.deepEqual(logQueryBody('x', { ...fields, toDate: '' }), { filter: 'x', from: '2025-01-02T03:04:00Z', to: null })
  assert.deepEqual(logQueryBody('x', { ...fields, toMinute: null }).to, null)
})

test('shown lines: a timestamp, the filter text with its case, both bounds', () => {
  const from = '2025-01-02T10:00:00Z'
  const to = '2025-01-02T11:00:00Z'
  const line = (message, timestamp) => ({ id: 1, source_id: 3, message, event: 0, timestamp })
  const cases = [
    [line('frame=10', '2025-01-02T10:30:00Z'), 'frame', from, to, true],
    [line('Frame=10', '2025-01-02T10:30:00Z'), 'frame', from, to, false],
    [line('frame=10', '2025-01-02T10:30:00Z'), '', from, to, true],
    [line('frame=10', ''), '', null, null, false],
    [line('frame=10', undefined), '', null, null, false],
    [line('frame=10', '2025-01-02T10:00:00Z'), '', from, to, true],
    [line('frame=10', '2025-01-02T11:00:00Z'), '', from, to, true],
    [line('frame=10', '2025-01-02T11:00:00.001Z'), '', from, to, false],
    [line('frame=10', '2025-01-02T12:30:00+02:00'), '', from, to, true],
    [line('frame=10', '2025-01-02T09:59:59Z'), '', from, to, false],
    // One bound alone does not narrow.
    [line('frame=10', '2025-01-02T09:00:00Z'), '', from, null, true],
    [line('frame=10', '2025-01-02T12:00:00Z'), '', null, to, true],
  ]
  for (const [l, filter, f, t, want] of cases) {
    assert.equal(shownEntries([logEntry(l, 1, String)], filter, f, t).length, want ? 1 : 0, `${l.message} ${l.timestamp} ${filter} ${f} ${t}`)
  }
})

test('pushed lines of the stream go on top, each an entry of its own, and the kept lines stay at 1000', () => {
  const rec = (id, source_id = 3) => ({ id, source_id, message: `m${id}`, event: 0, timestamp: '2025-01-01T00:00:00Z' })
  let key = 0
  const entries = (recs) => recs.map((r) => logEntry(r, ++key, (v) => `t(${v})`))
  const lines = entries([rec(2), rec(1)])

  // A push for another stream brings nothing.
  assert.deepEqual(pushedForStream([rec(9, 4)], '3'), [])
  assert.deepEqual(pushedForStream(null, 3), [])
  assert.equal(withNewerEntries(lines, []), lines)

  // Pushed oldest first: the newest ends on top; kept entries are the same objects.
  const next = withNewerEntries(lines, entries(pushedForStream([rec(3), rec(9, 4), rec(4)], '3')))
  assert.deepEqual(next.map((l) => l.id), [4, 3, 2, 1])
  assert.equal(next[2], lines[0])
  assert.equal(new Set(next.map((l) => l.key)).size, 4, 'pushed records all carry id 0 in life; keys tell them apart')
  assert.equal(next[0].time, 't(2025-01-01T00:00:00Z)')
  assert.ok(Object.isFrozen(next[0]))

  const full = entries(Array.from({ length: MAX_LINES }, (_, i) => rec(MAX_LINES - i)))
  const cut = withNewerEntries(full, entries([rec(MAX_LINES + 1)]))
  assert.equal(cut.length, MAX_LINES)
  assert.equal(cut[0].id, MAX_LINES + 1)
  assert.equal(cut.at(-1).id, 2)
  assert.equal(full.length, MAX_LINES, 'the given list is left as it was')
  // More pushed than kept: the newest MAX_LINES.
  const flood = withNewerEntries(full, entries(Array.from({ length: MAX_LINES + 5 }, (_, i) => rec(5000 + i))))
  assert.deepEqual([flood.length, flood[0].id, flood.at(-1).id], [MAX_LINES, 5000 + MAX_LINES + 4, 5005])

  // A new time format makes a new entry with the same key; a line without a time stays.
  const again = reformatEntry(next[0], (v) => `u(${v})`)
  assert.deepEqual([again.key, again.time], [next[0].key, 'u(2025-01-01T00:00:00Z)'])
  const bare = logEntry({ id: 0, message: 'x' }, 99, () => assert.fail('no time to format'))
  assert.equal(reformatEntry(bare, () => assert.fail('no time to format')), bare)
})

test('the report copies as four labelled lines, an empty line and one line per report line', () => {
  const report = {
    id: 17,
    process_name: 'cam <1>',
    time_stamp_start: '2025-01-01T10:00:00Z',
    time_stamp_end: '2025-01-01T10:05:00Z',
    lines: [
      { id: 3, message: 'first', timestamp: '2025-01-01 10:00:00' },
      { id: 2, message: 'two\nparts\r\nand\rmore', timestamp: '2025-01-01 10:01:00' },
      { id: 1, message: '', timestamp: '2025-01-01 10:05:00' },
    ],
  }
  const labels = { name: 'Stream', id: 'Report id', from: 'From', to: 'To' }
  const text = reportClipboardText(report, labels, (v) => `<${v}>`)
  assert.equal(
    text,
    [
      'Stream: cam <1>',
      'Report id: 17',
      'From: <2025-01-01T10:00:00Z>',
      'To: <2025-01-01T10:05:00Z>',
      '',
      '3 - first',
      '2 - two parts and more',
      '1 - ',
    ].join('\n'),
  )
  assert.equal(reportClipboardText({ ...report, lines: null }, labels, String).split('\n').length, 5)
})
