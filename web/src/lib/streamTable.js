// The stream table's logic, kept apart from its components: the sections the
// streams are placed in, the name and group filters, the sort and grouping,
// the cell rules, the CPU readings and the bulk actions. Pure functions
// except runBulk, which sends through the functions it is given.
import { parseTimeToSeconds } from './format.js'

export const LOCAL_SERVER_ID = 0
export const UNSET_SERVER_ID = -1

// The stream row's columns, in the order the settings keep their switches:
// `key` is the column's switch, `sortKey` the sort order it is kept under
// (the profile column sorts under profile_id), and `shownAt` places the
// sortable data columns in the table's head (the two action columns are
// switches only).
const COLUMNS = [
  { key: 'pid', sortKey: 'pid', shownAt: 0 },
  { key: 'name', sortKey: 'name', shownAt: 1 },
  { key: 'cpu', sortKey: 'cpu', shownAt: 3 },
  { key: 'uptime', sortKey: 'uptime', shownAt: 4 },
  { key: 'next_cron', sortKey: 'next_cron', shownAt: 5 },
  { key: 'profile', sortKey: 'profile_id', shownAt: 2 },
  { key: 'delete_action', sortKey: 'delete_action' },
  { key: 'copy_action', sortKey: 'copy_action' },
]

// Column switches and sort orders as the settings keep them.
export const COLUMN_KEYS = COLUMNS.map((c) => c.key)
export const SORT_KEYS = COLUMNS.map((c) => c.sortKey)

// The sortable data columns in the order they are shown: the switch that
// shows each and the key it sorts under.
export const DATA_COLUMNS = COLUMNS.filter((c) => c.shownAt !== undefined)
  .sort((a, b) => a.shownAt - b.shownAt)
  .map(({ key, sortKey }) => ({ key, sortKey }))

export const SORT_CYCLE = { none: 'asc', asc: 'desc', desc: 'none' }

export function defaultColumns() {
  return Object.fromEntries(COLUMN_KEYS.map((k) => [k, false]))
}

export function defaultSorts() {
  return Object.fromEntries(SORT_KEYS.map((k) => [k, 'none']))
}

// The stored preferences copied over the defaults; keys the defaults do not
// name are kept, so that posting them back loses nothing.
export function preferencesFrom(clientInterfaces) {
  return {
    stream_table: { ...defaultColumns(), ...(clientInterfaces?.stream_table ?? {}) },
    sort_stream_table: { ...defaultSorts(), ...(clientInterfaces?.sort_stream_table ?? {}) },
  }
}

// Sets one column's sort order; any other sorted column goes back to
// "none", so at most one column is sorted. Returns new sort orders.
export function setSort(sorts, key, order) {
  const next = { ...sorts }
  if (order !== 'none') {
    for (const k of Object.keys(next)) if (k !== key && next[k] !== 'none') next[k] = 'none'
  }
  next[key] = order
  return next
}

// A header click: none, asc, desc, none.
export function cycleSort(sorts, key) {
  return setSort(sorts, key, SORT_CYCLE[sorts[key] ?? 'none'] ?? 'none')
}

// The sections: Local and Unset first, then the servers as listed.
export function makeSections(servers, labels = { local: 'Local', unset: 'Unset' }) {
  const list = [
    { id: LOCAL_SERVER_ID, name: labels.local },
    { id: UNSET_SERVER_ID, name: labels.unset },
  ]
  for (const s of Array.isArray(servers) ? servers : []) list.push({ ...s })
  return list
}

// A pushed server status copied into the section with the same id; servers
// without a section are ignored. Returns new sections.
// A section the push leaves as it was keeps its record, and when none
// changed the sections are returned as they were, so that nothing drawn
// from them is drawn again.
export function applyServerStatus(sections, servers) {
  if (!Array.isArray(servers)) return sections
  let changed = false
  const next = sections.map((sec) => {
    const pushed = servers.find((s) => s && s.id === sec.id)
    if (!pushed) return sec
    const merged = { ...sec, ...pushed, id: sec.id }
    if (sameValue(merged, sec)) return sec
    changed = true
    return merged
  })
  return changed ? next : sections
}

// Whether two JSON values are equal, part for part.
export function sameValue(a, b) {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  const isArray = Array.isArray(a)
  if (isArray !== Array.isArray(b)) return false
  if (isArray) {
    if (a.length !== b.length) return false
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false
    return true
  }
  const keys = Object.keys(a)
  if (keys.length !== Object.keys(b).length) return false
  for (const k of keys) if (!Object.hasOwn(b, k) || !sameValue(a[k], b[k])) return false
  return true
}

// A new stream list with each stream that did not change since `previous`
// (same id, same record) replaced by its earlier record, so that only the
// rows of streams that changed are drawn again. When nothing changed at
// all, `previous` itself is returned.
export function keepUnchanged(previous, next) {
  if (!Array.isArray(previous) || previous.length === 0) return next
  const byId = new Map(previous.map((p) => [p?.id, p]))
  let changed = previous.length !== next.length
  const out = next.map((p, i) => {
    const old = byId.get(p?.id)
    if (old !== undefined && sameValue(old, p)) {
      if (previous[i] !== old) changed = true
      return old
    }
    changed = true
    return p
  })
  return changed ? out : previous
}

// The id of the section a stream belongs in: a missing or 0 server id is
// Local, an id that no section has is Unset.
export function sectionIdOf(stream, sections) {
  const id = stream?.server_id
  if (id === undefined || id === null || id === 0) return LOCAL_SERVER_ID
  return sections.some((s) => s.id === id) ? id : UNSET_SERVER_ID
}

// Map from section id to its streams, in list order.
export function placeStreams(streams, sections) {
  const placed = new Map(sections.map((s) => [s.id, []]))
  for (const p of streams ?? []) placed.get(sectionIdOf(p, sections))?.push(p)
  return placed
}

export function filterByName(streams, text) {
  const needle = String(text ?? '').toLowerCase()
  if (!needle) return streams
  return streams.filter((p) => String(p.name ?? '').toLowerCase().includes(needle))
}

// The value a column sorts by: the stream's own field, else the field of
// the same name in its state, else 0; the uptime text as seconds.
export function sortValue(stream, key) {
  let v = stream?.[key]
  if (v === undefined || v === null) v = stream?.state?.[key]
  if (v === undefined || v === null) v = 0
  if (key === 'uptime') v = parseTimeToSeconds(v)
  return v
}

// Two numbers compare as numbers, anything else as lower-case text. A
// record (the next-run column) compares equal to everything, so rows keep
// their order there.
export function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b
  if ((a !== null && typeof a === 'object') || (b !== null && typeof b === 'object')) return 0
  return String(a).toLowerCase().localeCompare(String(b).toLowerCase())
}

// The sorted column and its order, or null when none is sorted.
export function activeSort(sorts) {
  for (const [key, order] of Object.entries(sorts ?? {})) {
    if (order === 'asc' || order === 'desc') return { key, order }
  }
  return null
}

// Each stream's value is read once, then the values are sorted (the sort
// is stable, so equal values keep the list order).
export function sortStreams(streams, sorts) {
  const s = activeSort(sorts)
  if (!s) return streams
  const sign = s.order === 'desc' ? -1 : 1
  const keyed = streams.map((p) => ({ p, v: sortValue(p, s.key) }))
  keyed.sort((a, b) => sign * compareValues(a.v, b.v))
  return keyed.map((k) => k.p)
}

// Groups in order: the empty group first, then by name. With a group filter
// only that group is kept.
export function groupStreams(streams, groupFilter = '') {
  const groups = new Map()
  for (const p of streams) {
    const g = p.group ?? ''
    if (groupFilter && g !== groupFilter) continue
    if (!groups.has(g)) groups.set(g, [])
    groups.get(g).push(p)
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a === '' ? -1 : b === '' ? 1 : a.localeCompare(b)))
    .map(([name, rows]) => ({ name, rows }))
}

// The whole table: each section with its filtered, sorted and grouped rows.
export function buildTable(streams, sections, { nameFilter = '', groupFilter = '', sorts = {} } = {}) {
  const placed = placeStreams(streams, sections)
  return sections.map((section) => ({
    section,
    groups: groupStreams(sortStreams(filterByName(placed.get(section.id) ?? [], nameFilter), sorts), groupFilter),
  }))
}

// The table as the lines it draws, in order: a header per section but
// Local, a header per named group, a line per stream. Each line has a key
// that stays while its stream or header is listed, and the index of its
// section in the table.
export function tableLines(table) {
  const lines = []
  table.forEach(({ section, groups }, sectionIndex) => {
    if (section.id !== LOCAL_SERVER_ID) lines.push({ kind: 'section', key: `s${section.id}`, section, sectionIndex })
    for (const g of groups) {
      if (g.name) lines.push({ kind: 'group', key: `g${section.id}:${g.name}`, section, name: g.name, sectionIndex })
      for (const p of g.rows) lines.push({ kind: 'row', key: `r${p.id}`, section, stream: p, sectionIndex })
    }
  })
  return lines
}

// Which lines of a long table are drawn: those within `overscan` lines of
// the part of the table that is on screen, every line estimated at
// `linePx`. `top` is the table's top relative to the viewport and
// `viewHeight` the viewport's height. Returns the first line drawn and the
// one after the last.
export function visibleLines(count, { top, viewHeight, linePx, overscan = 20 }) {
  const px = Math.max(1, linePx)
  const from = Math.max(0, -top)
  const to = Math.max(from, -top + viewHeight)
  const first = Math.max(0, Math.min(count, Math.floor(from / px) - overscan))
  const end = Math.max(first, Math.min(count, Math.ceil(to / px) + overscan))
  return { first, end }
}

// The distinct non-empty groups of the list, by name.
export function groupNames(streams) {
  return [...new Set((streams ?? []).map((p) => p.group ?? '').filter((g) => g !== ''))].sort((a, b) => a.localeCompare(b))
}

export function isStarting(stream) {
  return stream.is_active === true && !stream.state
}

// The state badge: "unset", "unknown", "failing", "starting", "active" or
// "inactive". What a stream on an offline server does is not known, and
// neither is it from the empty state (pid 0) that stands in for a stream
// whose child server was lost. A stream meant to run that keeps ending is
// failing (`failing`, from its end history), whatever its last sample.
export function stateKind(stream, sectionId, { statusCode = '', failing = false } = {}) {
  if (sectionId === UNSET_SERVER_ID) return 'unset'
  if (statusCode === 'Offline') return 'unknown'
  if (failing) return 'failing'
  if (isStarting(stream)) return 'starting'
  const pid = stream.state?.pid
  if (typeof pid === 'number' && pid > 0) return 'active'
  if (stream.state) return 'unknown'
  return 'inactive'
}

// The PID cell: the number, "waiting" while starting, else "-".
export function pidCell(stream) {
  if (stream.state?.pid > 0) return stream.state.pid
  if (isStarting(stream)) return 'waiting'
  return '-'
}

// The action of a row: "note" (no server set), "unknown" (server offline),
// "stop" or "start".
export function actionKind(stream, section) {
  if (section.id === UNSET_SERVER_ID) return 'note'
  if (section.status_code === 'Offline') return 'unknown'
  return stream.is_active ? 'stop' : 'start'
}

export const PROFILE_PALETTE_SIZE = 18

export function profileColorIndex(profileId) {
  const n = Number(profileId) || 0
  return ((n % PROFILE_PALETTE_SIZE) + PROFILE_PALETTE_SIZE) % PROFILE_PALETTE_SIZE
}

// The last two CPU readings of each stream, id to [older, newer]. A new
// list adds the reading of each stream that has a state.
// The same map comes back when no reading changed it.
export function recordCpu(history, streams) {
  let next = history
  for (const p of streams ?? []) {
    const cpu = p.state?.cpu
    if (typeof cpu !== 'number') continue
    const had = next.get(p.id) ?? []
    const readings = [...had, cpu].slice(-2)
    if (readings.length === had.length && readings.every((v, i) => v === had[i])) continue
    if (next === history) next = new Map(history)
    next.set(p.id, readings)
  }
  return next
}

const percent = (v) => `${v.toFixed(2)}%`

// The CPU cell. Without a state an active stream shows its last reading and
// an inactive one "-"; a state without CPU use shows "0.00%" only when the
// reading before was above 0.
export function cpuCell(stream, history, sectionId) {
  if (sectionId === UNSET_SERVER_ID) return '-'
  const readings = history.get(stream.id) ?? []
  if (!stream.state) {
    if (!stream.is_active || readings.length === 0) return '-'
    return percent(readings.at(-1))
  }
  const cpu = stream.state.cpu
  if (typeof cpu === 'number' && cpu !== 0) return percent(cpu)
  return readings.length === 2 && readings[0] > 0 ? percent(0) : '-'
}

const defaultSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The requests of a bulk action over the list as it was: Stop all stops
// every active stream; Start all waits the delay before starting each
// inactive one; Restart all stops each active one, waits, starts it.
export function bulkPlan(kind, streams) {
  const list = [...(streams ?? [])]
  if (kind === 'stop') return list.filter((p) => p.is_active).map((p) => [{ op: 'stop', stream: p }])
  if (kind === 'start') return list.filter((p) => !p.is_active).map((p) => [{ op: 'wait' }, { op: 'start', stream: p }])
  if (kind === 'restart') {
    return list.filter((p) => p.is_active).map((p) => [{ op: 'stop', stream: p }, { op: 'wait' }, { op: 'start', stream: p }])
  }
  return []
}

// Runs a bulk action one request at a time. send(op, stream) resolves to the
// response, or undefined after a 401, which ends the run; a thrown failure
// is reported and the run goes on. Resolves to false when the run ended
// early.
export async function runBulk(kind, streams, { delayMs = 0, send, sleep = defaultSleep, onError = console.error } = {}) {
  for (const steps of bulkPlan(kind, streams)) {
    for (const step of steps) {
      if (step.op === 'wait') {
        if (delayMs > 0) await sleep(delayMs)
        continue
      }
      let res
      try {
        res = await send(step.op, step.stream)
      } catch (err) {
        onError(err)
        continue
      }
      if (res === undefined) return false
    }
  }
  return true
}

// The key under which the table hands its rows what they need (the shown
// columns, the profile names, the CPU readings and the row actions).
export const STREAM_TABLE_CONTEXT = 'stream-table-context'
