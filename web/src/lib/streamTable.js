// The stream table's logic, kept apart from its components: the sections the
// streams are placed in, the name and group filters, the sort and grouping,
// the cell rules, the CPU readings and the bulk actions. Pure functions
// except runBulk, which sends through the functions it is given.
import { parseTimeToSeconds } from './format.js'

export const LOCAL_SERVER_ID = 0
export const UNSET_SERVER_ID = -1

// Column switches and sort orders as the settings keep them; the profile
// column sorts under profile_id.
export const COLUMN_KEYS = ['pid', 'name', 'cpu', 'uptime', 'next_cron', 'profile', 'delete_action', 'copy_action']
export const SORT_KEYS = ['pid', 'name', 'cpu', 'uptime', 'next_cron', 'profile_id', 'delete_action', 'copy_action']

// The sortable data columns in the order they are shown: the switch that
// shows each and the key it sorts under.
export const DATA_COLUMNS = [
  { key: 'pid', sortKey: 'pid' },
  { key: 'name', sortKey: 'name' },
  { key: 'profile', sortKey: 'profile_id' },
  { key: 'cpu', sortKey: 'cpu' },
  { key: 'uptime', sortKey: 'uptime' },
  { key: 'next_cron', sortKey: 'next_cron' },
]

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
export function applyServerStatus(sections, servers) {
  if (!Array.isArray(servers)) return sections
  return sections.map((sec) => {
    const pushed = servers.find((s) => s && s.id === sec.id)
    return pushed ? { ...sec, ...pushed, id: sec.id } : sec
  })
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

export function sortStreams(streams, sorts) {
  const s = activeSort(sorts)
  if (!s) return streams
  const sign = s.order === 'desc' ? -1 : 1
  return [...streams].sort((a, b) => sign * compareValues(sortValue(a, s.key), sortValue(b, s.key)))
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
export function recordCpu(history, streams) {
  const next = new Map(history)
  for (const p of streams ?? []) {
    const cpu = p.state?.cpu
    if (typeof cpu !== 'number') continue
    next.set(p.id, [...(next.get(p.id) ?? []), cpu].slice(-2))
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
