// The stream editor's rules, kept apart from its components: the record of a
// new stream, the loaded record made ready for the form, the pairing of the
// profile's variables with the stream's values, the monitoring switches,
// the cron rows and (from the stream calls) the request that saves it. Pure functions; the
// functions named "set…", "add…", "delete…" and "toggle…" change the record
// they are given, the others return new values.

// A deep copy of a JSON record; unlike structuredClone it also copies the
// framework's reactive proxies.
const copyJson = (v) => JSON.parse(JSON.stringify(v))

// The value that asks the service for an automatic UDP input on this host.
export const AUTO_INPUT_VALUE = 'udp://${host}:${port}'

// The variable whose text field offers the automatic input toggle.
export const AUTO_INPUT_VARIABLE = 'i'

// Cron actions in the order of the selection: start, stop, restart.
export const CRON_ACTIONS = [0, 1, 2]
export const NEW_CRON_TIME = '* * * * *'

// Hidden profiles hold the commands of direct streams; they are not offered
// in the profile selection.
export const HIDDEN_PROFILE_PREFIX = 'PROFILE FOR '

// The record of a stream not yet saved; `direct` for one that carries its
// own command instead of a profile.
export function newProcess(direct = false) {
  return {
    name: '',
    group: '',
    profile: 0,
    is_active: false,
    restart_time: 0,
    server_id: 0,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
    monitoring: null,
    is_direct_profile: direct,
    direct_command: '',
  }
}

// A stream record as the service returned it, made ready for the form.
// Every field the form does not show (id, triggers, restart_limit, …) is
// kept, so that saving the record changes nothing but what was edited.
// A restart delay of -1 means "no restart": the form shows 0 with the
// restart switch off; any other value switches it on.
export function loadedProcess(record) {
  const p = copyJson(record ?? {})
  if (!p.actions || !Array.isArray(p.actions.process_actions)) p.actions = { process_actions: [] }
  if (!p.variables_value || !Array.isArray(p.variables_value.variables_values)) {
    p.variables_value = { variables_values: [] }
  }
  if (p.monitoring === undefined) p.monitoring = null
  p.is_direct_profile = p.is_direct_profile === true
  if (p.direct_command === undefined || p.direct_command === null) p.direct_command = ''
  const restart = Number(p.restart_time ?? 0)
  const restartOnCrash = restart !== -1
  p.restart_time = restartOnCrash ? restart : 0
  return { process: p, restartOnCrash }
}

// The distinct non-empty groups of a stream list, in their first order.
export function groupSuggestions(list) {
  const seen = new Set()
  for (const s of Array.isArray(list) ? list : []) {
    const g = typeof s?.group === 'string' ? s.group : ''
    if (g !== '') seen.add(g)
  }
  return [...seen]
}

// The server selection: this instance (id 0) first under `localLabel`,
// then the child servers of the list.
export function serverOptions(servers, localLabel) {
  const rest = (Array.isArray(servers) ? servers : [])
    .filter((s) => s && Number(s.id) !== 0)
    .map((s) => ({ id: Number(s.id), name: String(s.name ?? s.id) }))
  return [{ id: 0, name: localLabel }, ...rest]
}

// The profiles offered for selection: the user's profiles, without the
// hidden ones of direct streams unless it is the one already selected.
export function profileOptions(list, selectedId) {
  return (Array.isArray(list) ? list : [])
    .filter((e) => e && e.profile)
    .filter((e) => !String(e.profile.name ?? '').startsWith(HIDDEN_PROFILE_PREFIX) || e.id === selectedId)
    .map((e) => ({ id: e.id, name: String(e.profile.name ?? '') }))
}

// The declared variables of a profile list entry (its `variable.Variable`).
export function profileVariables(list, profileId) {
  const entry = (Array.isArray(list) ? list : []).find((e) => e?.id === profileId)
  const vars = entry?.profile?.variable?.Variable
  return Array.isArray(vars) ? vars : []
}

// Pairs the stream's values with the profile's variables by position. When
// the counts differ, the values are first replaced by one empty value per
// variable, named after it. Changes `valuesMap` (the record's
// `variables_value`) and returns the pairs {variable, value}, where `value`
// is the object inside `valuesMap`, so editing it edits the record.
export function pairVariables(variables, valuesMap) {
  const vars = Array.isArray(variables) ? variables : []
  if (!Array.isArray(valuesMap.variables_values)) valuesMap.variables_values = []
  if (valuesMap.variables_values.length !== vars.length) {
    valuesMap.variables_values = vars.map((v) => ({ desc: v.desc, val: '' }))
  }
  return vars.map((variable, i) => ({ variable, value: valuesMap.variables_values[i] }))
}

// The control of a variable by its extension type: "text" (also without an
// extension), "select", "checkbox", or null for a type the form does not
// know, which shows nothing.
export function variableControl(variable) {
  const type = variable?.data?.extension?.type
  if (type === undefined || type === null || type === '' || type === 'text') return 'text'
  if (type === 'select') return 'select'
  if (type === 'checkbox') return 'checkbox'
  return null
}

export function isAutoInput(value) {
  return value === AUTO_INPUT_VALUE
}

// The monitoring record that the monitoring switch turns on: every check.
export function fullMonitoring() {
  return {
    enable_short_term_check: true,
    enable_long_term_check: true,
    enable_activeness_check: true,
    progress: { enable_total_size_check: true, enable_speed_check: true },
  }
}

// Monitoring switch: on fills every check (a record already there is
// kept), off removes the monitoring.
export function setMonitoring(process, on) {
  if (on) {
    if (process.monitoring === null || process.monitoring === undefined) process.monitoring = fullMonitoring()
  } else {
    process.monitoring = null
  }
}

// Progress switch, only while monitoring is on: on adds the progress part
// with both of its checks, off sets it to null.
export function setProgress(process, on) {
  if (!process.monitoring) return
  process.monitoring.progress = on ? { enable_total_size_check: true, enable_speed_check: true } : null
}

export function addCronRow(process) {
  process.actions.process_actions.push({ action: 0, cron_time: NEW_CRON_TIME })
}

export function deleteCronRow(process, index) {
  process.actions.process_actions.splice(index, 1)
}

// The body of the save: a copy of the record with the restart delay as a
// number, -1 when restart on crash is off.
export function saveBody(process, restartOnCrash) {
  const body = copyJson(process)
  if (restartOnCrash) {
    const n = Number(body.restart_time)
    body.restart_time = Number.isFinite(n) ? Math.trunc(n) : 0
  } else {
    body.restart_time = -1
  }
  for (const row of body.actions?.process_actions ?? []) row.action = Number(row.action)
  body.profile = Number(body.profile) || 0
  body.server_id = Number(body.server_id) || 0
  return body
}

// Method and path of the save, kept with the other stream calls.
export { saveRequest } from '#api/processes.js'

// The file picker's path of a name in the shown folder.
export function joinPath(folder, name) {
  const base = String(folder ?? '')
  return base.endsWith('/') ? `${base}${name}` : `${base}/${name}`
}

const BAD_FILE_NAME = /[/\\:*?"<>|]/

// Checks the name of a file to be created in the shown folder: the trimmed
// name and the reason it is refused ("empty", "invalid", "exists"), or a
// null reason when it may be used.
export function checkNewFileName(name, files) {
  const n = String(name ?? '').trim()
  if (n === '') return { name: n, error: 'empty' }
  if (BAD_FILE_NAME.test(n)) return { name: n, error: 'invalid' }
  if ((Array.isArray(files) ? files : []).some((f) => f?.name === n)) return { name: n, error: 'exists' }
  return { name: n, error: null }
}

// The parent of a shown folder path ("/" for a top-level one).
export function parentPath(path) {
  const p = String(path ?? '/').replace(/\/+$/, '')
  const i = p.lastIndexOf('/')
  return i <= 0 ? '/' : p.slice(0, i)
}
