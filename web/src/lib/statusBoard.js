// The status board's rules, kept apart from its components: the figure
// texts of a card, which figures count as present, the uptime gauge's ratio,
// the cards of this server and its children, and the up/down log rows.
// Pure functions.
import { formatDuration } from './format.js'

export const LOCAL_SERVER_ID = 0
export const PLACEHOLDER = '—'

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v)

// A size in MB: 1024 MB or more in GB with two decimals, else the number.
export function sizeText(mb) {
  if (!isNumber(mb)) return PLACEHOLDER
  return mb >= 1024 ? `${(mb / 1024).toFixed(2)} GB` : `${mb} MB`
}

// "used / total", each part as sizeText gives it.
export function usageText(used, total) {
  return `${sizeText(used)} / ${sizeText(total)}`
}

// The bar's share in percent, held within 0 to 100.
export function usagePercent(used, total) {
  if (!isNumber(used) || !isNumber(total) || total <= 0) return 0
  return Math.min(100, Math.max(0, (used / total) * 100))
}

// The load averages are whole numbers already (the service truncates
// them): shown as they arrive, joined by ", ".
export function loadText(m) {
  return [m.load_1min, m.load_5min, m.load_15min].map((v) => (isNumber(v) ? String(v) : PLACEHOLDER)).join(', ')
}

// Which figures of a metrics record are there: CPU use and the load
// averages count at 0 too, the others only when not 0. Each bar shows when
// both of its numbers are present.
export function presentFigures(m) {
  if (!m || typeof m !== 'object') return null
  const nz = (v) => isNumber(v) && v !== 0
  return {
    cpu: isNumber(m.cpu_usage),
    load: isNumber(m.load_1min) && isNumber(m.load_5min) && isNumber(m.load_15min),
    memory: nz(m.memory_used) && nz(m.memory_total),
    disk: nz(m.disk_used) && nz(m.disk_total),
    uptime_system: nz(m.uptime_seconds),
    uptime_application: nz(m.uptime_application),
    cores: nz(m.cpu_core_count),
  }
}

// The texts of a card's figures; PLACEHOLDER for each one not present.
export function figureTexts(m) {
  const has = presentFigures(m)
  if (!has) return null
  return {
    cpu: has.cpu ? `${m.cpu_usage}%` : PLACEHOLDER,
    load: has.load ? loadText(m) : PLACEHOLDER,
    memory: has.memory ? usageText(m.memory_used, m.memory_total) : PLACEHOLDER,
    memory_percent: has.memory ? usagePercent(m.memory_used, m.memory_total) : null,
    disk: has.disk ? usageText(m.disk_used, m.disk_total) : PLACEHOLDER,
    disk_percent: has.disk ? usagePercent(m.disk_used, m.disk_total) : null,
    uptime_system: has.uptime_system ? formatDuration(m.uptime_seconds) : PLACEHOLDER,
    uptime_application: has.uptime_application ? formatDuration(m.uptime_application) : PLACEHOLDER,
    cores: has.cores ? String(m.cpu_core_count) : PLACEHOLDER,
  }
}

// The gauge's ratio: the integer part of "99.87%", 0 when unreadable.
export function uptimeRatio(entry) {
  const n = Number.parseInt(String(entry?.uptime ?? '').replace('%', ''), 10)
  return Number.isFinite(n) ? n : 0
}

// The uptime entry of a child in the tree of GET /system/uptime.
export function childUptime(tree, serverId) {
  const list = Array.isArray(tree?.nested_servers_uptime) ? tree.nested_servers_uptime : []
  return list.find((e) => e?.server_id === serverId) ?? null
}

// The cards: this server first with the streams that run here, then one
// per child with its figures, uptime entry and streams.
export function buildCards({ metrics, uptime, servers, streams, mainName }) {
  const all = Array.isArray(streams) ? streams : []
  const of = (id) => all.filter((p) => (p?.server_id ?? 0) === id)
  const cards = [
    { id: LOCAL_SERVER_ID, name: mainName, local: true, status_code: 'Online', metrics: metrics ?? null, uptime: uptime ?? null, streams: of(LOCAL_SERVER_ID) },
  ]
  for (const s of Array.isArray(servers) ? servers : []) {
    if (!s || typeof s !== 'object') continue
    cards.push({
      id: s.id,
      name: s.name ?? '',
      local: false,
      status_code: s.status_code ?? '',
      metrics: s.system_metrics ?? null,
      uptime: s.uptime ?? null,
      streams: of(s.id),
    })
  }
  return cards
}

// Gives each child of a servers_status push its entry of the uptime tree.
export function withUptimes(servers, tree) {
  return (Array.isArray(servers) ? servers : []).map((s) => ({ ...s, uptime: childUptime(tree, s?.id) }))
}

// One row of the up/down log: start, end and the seconds alive between.
export function aliveSeconds(row) {
  const start = Date.parse(row?.uptime ?? '')
  const end = Date.parse(row?.downtime ?? '')
  if (Number.isNaN(start) || Number.isNaN(end)) return NaN
  return (end - start) / 1000
}

// Whether the stream dialog offers Start or Stop: a stream here, or on a
// child that is Online.
export function canControl(card) {
  return card.local || card.status_code === 'Online'
}

// A stream button is green while its child runs (a pid that is not 0),
// unless it keeps ending (`failing`, from its end history).
export function isRunning(stream, { failing = false } = {}) {
  const pid = stream?.state?.pid
  return !failing && typeof pid === 'number' && pid !== 0
}
