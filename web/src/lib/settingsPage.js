// The settings page's rules, kept apart from its components: the automatic
// port range, the alternative applications rows, the backup count and the
// column switches. Pure functions; each returns new values.
import { DEFAULT_END_PORT, DEFAULT_START_PORT } from './settings.js'

export const DEFAULT_INTERFACE = '127.0.0.1'
export const LOG_CLEAR_TIMES = [1, 7, 30, 365, 0]
export const DATETIME_LOCALES = ['auto', 'ru', 'en', 'es']

const positive = (v) => Number.isFinite(v) && v > 0

// The range the page starts with: the loaded pair only when both are
// finite, above 0 and the minimum is below the maximum.
export function loadedRange(auto) {
  const start = Number(auto?.started_port)
  const end = Number(auto?.ended_port)
  const iface = typeof auto?.interface_ip === 'string' && auto.interface_ip !== '' ? auto.interface_ip : DEFAULT_INTERFACE
  if (positive(start) && positive(end) && start < end) return { start, end, iface }
  return { start: DEFAULT_START_PORT, end: DEFAULT_END_PORT, iface }
}

// A new minimum: not a positive number resets both; at or above the
// maximum it moves the maximum to the minimum plus 1.
export function setMinimum(range, value) {
  const start = Number(value)
  if (value === '' || value === null || !positive(start)) return { ...range, start: DEFAULT_START_PORT, end: DEFAULT_END_PORT }
  return { ...range, start, end: start >= range.end ? start + 1 : range.end }
}

// A new maximum: not a positive number becomes 1000; at or below the
// minimum it becomes the minimum plus 1.
export function setMaximum(range, value) {
  let end = Number(value)
  if (value === '' || value === null || !positive(end)) end = DEFAULT_END_PORT
  if (end <= range.start) end = range.start + 1
  return { ...range, end }
}

// Both fields are marked while the minimum is not below the maximum.
export function rangeInvalid(range) {
  return !(Number(range.start) < Number(range.end))
}

// What every change writes into the store's auto_input.
export function autoInputOf(range, previous) {
  return { ...(previous ?? {}), started_port: range.start, ended_port: range.end, interface_ip: range.iface, used_ports: [] }
}

// The stream table's column switches written into client_interfaces, the
// other parts kept as they are.
export function withStreamTable(clientInterfaces, streamTable) {
  return { ...(clientInterfaces ?? {}), stream_table: { ...streamTable } }
}

// Alternative applications: adding appends id 0 with an empty path.
export function addApplication(list) {
  return [...(Array.isArray(list) ? list : []), { id: 0, path: '' }]
}

export function removeApplication(list, index) {
  return (Array.isArray(list) ? list : []).filter((_, i) => i !== index)
}

// The number of backups is marked while backups are on and it is not
// above 0.
export function backupCountInvalid(backup) {
  return backup?.is_enable === true && !(Number(backup?.num_of_backups) > 0)
}
