import { test } from 'node:test'
import { reactive } from 'vue'
import assert from 'node:assert/strict'
import {
  AUTO_INPUT_VALUE,
  addCronRow,
  checkNewFileName,
  deleteCronRow,
  groupSuggestions,
  joinPath,
  loadedProcess,
  newProcess,
  pairVariables,
  parentPath,
  profileOptions,
  profileVariables,
  saveBody,
  saveRequest,
  serverOptions,
  setMonitoring,
  setProgress,
  variableControl,
} from '../../src/lib/processEditor.js'

test('a new stream record, with and without its own command', () => {
  const want = {
    name: '',
    group: '',
    profile: 0,
    is_active: false,
    restart_time: 0,
    server_id: 0,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
    monitoring: null,
    is_direct_profile: false,
    direct_command: '',
  }
  assert.deepEqual(newProcess(), want)
  assert.deepEqual(newProcess(true), { ...want, is_direct_profile: true })
  // Each call gives a record of its own.
  const a = newProcess()
  a.actions.process_actions.push({})
  assert.deepEqual(newProcess().actions.process_actions, [])
})

test('a loaded record: the restart switch, missing parts, and every other field kept', () => {
  const cases = [
    { restart_time: -1, wantOn: false, wantTime: 0 },
    { restart_time: 0, wantOn: true, wantTime: 0 },
    { restart_time: 15, wantOn: true, wantTime: 15 },
  ]
  for (const c of cases) {
    const { process, restartOnCrash } = loadedProcess({ id: 7, restart_time: c.restart_time })
    assert.equal(restartOnCrash, c.wantOn, `restart_time ${c.restart_time}`)
    assert.equal(process.restart_time, c.wantTime, `restart_time ${c.restart_time}`)
  }

  const stored = {
    id: 7,
    name: 'cam',
    profile: 2,
    restart_time: 5,
    restart_limit: 3,
    actions: null,
    triggers: { custom_triggers_id: [101], static_triggers_id: [1] },
    monitoring: null,
  }
  const { process } = loadedProcess(stored)
  assert.deepEqual(process.actions, { process_actions: [] })
  assert.deepEqual(process.variables_value, { variables_values: [] })
  assert.equal(process.is_direct_profile, false)
  assert.equal(process.direct_command, '')
  assert.equal(process.id, 7)
  assert.equal(process.restart_limit, 3)
  assert.deepEqual(process.triggers, stored.triggers)
  // The service's record itself is not changed.
  assert.equal(stored.actions, null)
})

test('group suggestions are the distinct non-empty groups', () => {
  assert.deepEqual(groupSuggestions(null), [])
  assert.deepEqual(
    groupSuggestions([{ group: 'b' }, { group: '' }, {}, { group: 'a' }, { group: 'b' }, { group: null }]),
    ['b', 'a'],
  )
})

test('the server selection starts with Local and survives a missing list', () => {
  assert.deepEqual(serverOptions(undefined, 'Local'), [{ id: 0, name: 'Local' }])
  assert.deepEqual(serverOptions({ title: 'Not Found' }, 'Local'), [{ id: 0, name: 'Local' }])
  assert.deepEqual(serverOptions([{ id: 4, name: 'edge' }, { id: 0, name: 'self' }], 'Local'), [
    { id: 0, name: 'Local' },
    { id: 4, name: 'edge' },
  ])
})

test('the profile selection leaves out hidden profiles of direct streams, except the chosen one', () => {
  const list = [
    { id: 1, profile: { name: 'testcard' } },
    { id: 2, profile: { name: 'PROFILE FOR cam' } },
    { id: 3, profile: { name: 'hd', variable: { Variable: [{ desc: 'i' }] } } },
  ]
  assert.deepEqual(profileOptions(list, 1).map((p) => p.id), [1, 3])
  assert.deepEqual(profileOptions(list, 2).map((p) => p.id), [1, 2, 3])
  assert.deepEqual(profileVariables(list, 3), [{ desc: 'i' }])
  assert.deepEqual(profileVariables(list, 1), [])
  assert.deepEqual(profileVariables(list, 99), [])
})

test('values are paired with the variables, reset when the counts differ', () => {
  const vars = [{ desc: 'i' }, { desc: 'o' }]
  const cases = [
    { name: 'one stored value for two variables', values: [{ desc: 'i', val: 'udp://x:1' }], want: [{ desc: 'i', val: '' }, { desc: 'o', val: '' }] },
    { name: 'no values', values: [], want: [{ desc: 'i', val: '' }, { desc: 'o', val: '' }] },
    { name: 'three values', values: [{ desc: 'i', val: 'a' }, { desc: 'o', val: 'b' }, { desc: 'x', val: 'c' }], want: [{ desc: 'i', val: '' }, { desc: 'o', val: '' }] },
    // Same count: kept and paired by position, names and all.
    { name: 'same count', values: [{ desc: 'o', val: 'b' }, { desc: 'i', val: 'a' }], want: [{ desc: 'o', val: 'b' }, { desc: 'i', val: 'a' }] },
  ]
  for (const c of cases) {
    const map = { variables_values: structuredClone(c.values) }
    const pairs = pairVariables(vars, map)
    assert.deepEqual(map.variables_values, c.want, c.name)
    assert.deepEqual(pairs.map((p) => p.variable.desc), ['i', 'o'], c.name)
    // The pairs hold the record's own value objects.
    pairs[1].value.val = 'edited'
    assert.equal(map.variables_values[1].val, 'edited', c.name)
  }
  const none = { variables_values: [{ desc: 'i', val: 'a' }] }
  assert.deepEqual(pairVariables([], none), [])
  assert.deepEqual(none.variables_values, [])
})

test('a variable control follows its extension type', () => {
  const cases = [
    [{ desc: 'i' }, 'text'],
    [{ desc: 'i', data: { extension: null } }, 'text'],
    [{ desc: 'a', data: { extension: { type: 'text' } } }, 'text'],
    [{ desc: 'a', data: { extension: { type: 'select', options: ['1'] } } }, 'select'],
    [{ desc: 'a', data: { extension: { type: 'checkbox' } } }, 'checkbox'],
    [{ desc: 'a', data: { extension: { type: 'slider' } } }, null],
  ]
  for (const [variable, want] of cases) assert.equal(variableControl(variable), want, JSON.stringify(variable))
  assert.equal(AUTO_INPUT_VALUE, 'udp://${host}:${port}')
})

test('monitoring switches', () => {
  const p = newProcess()
  setProgress(p, true)
  assert.equal(p.monitoring, null, 'progress needs monitoring on')

  setMonitoring(p, true)
  assert.deepEqual(p.monitoring, {
    enable_short_term_check: true,
    enable_long_term_check: true,
    enable_activeness_check: true,
    progress: { enable_total_size_check: true, enable_speed_check: true },
  })

  p.monitoring.enable_long_term_check = false
  setProgress(p, false)
  assert.equal(p.monitoring.progress, null)
  setProgress(p, true)
  assert.deepEqual(p.monitoring.progress, { enable_total_size_check: true, enable_speed_check: true })
  // Switching on again keeps a record that is there.
  setMonitoring(p, true)
  assert.equal(p.monitoring.enable_long_term_check, false)

  setMonitoring(p, false)
  assert.equal(p.monitoring, null)
})

test('cron rows: add appends a start every minute, delete removes by position', () => {
  const p = newProcess()
  addCronRow(p)
  addCronRow(p)
  p.actions.process_actions[0].action = 2
  assert.deepEqual(p.actions.process_actions, [
    { action: 2, cron_time: '* * * * *' },
    { action: 0, cron_time: '* * * * *' },
  ])
  deleteCronRow(p, 0)
  assert.deepEqual(p.actions.process_actions, [{ action: 0, cron_time: '* * * * *' }])
})

test('the save body and request', () => {
  const p = { ...newProcess(), id: 7, triggers: { custom_triggers_id: [101], static_triggers_id: null }, restart_time: '12' }
  p.actions.process_actions.push({ action: '1', cron_time: '0 * * * *' })

  const on = saveBody(p, true)
  assert.equal(on.restart_time, 12)
  assert.equal(on.actions.process_actions[0].action, 1)
  assert.equal(on.id, 7)
  assert.deepEqual(on.triggers, p.triggers)
  assert.notEqual(on.actions, p.actions, 'the body is a copy')

  const off = saveBody({ ...p, restart_time: 30 }, false)
  assert.equal(off.restart_time, -1)

  assert.equal(saveBody({ ...p, restart_time: '' }, true).restart_time, 0)

  // The page's record is a reactive proxy, which the body must copy too.
  const live = reactive(loadedProcess(p).process)
  assert.deepEqual(saveBody(live, true), on)

  assert.deepEqual(saveRequest('0'), { method: 'post', path: '/processes' })
  assert.deepEqual(saveRequest('12'), { method: 'put', path: '/processes/12' })
})

test('file picker paths and new file names', () => {
  assert.equal(joinPath('/', 'a.ts'), '/a.ts')
  assert.equal(joinPath('/srv/media', 'a.ts'), '/srv/media/a.ts')
  assert.equal(joinPath('/srv/media/', 'a.ts'), '/srv/media/a.ts')
  assert.equal(parentPath('/srv/media'), '/srv')
  assert.equal(parentPath('/srv/'), '/')
  assert.equal(parentPath('/'), '/')

  const files = [{ name: 'in.ts' }]
  const cases = [
    ['  out.ts ', null, 'out.ts'],
    ['   ', 'empty', ''],
    ['a:b', 'invalid', 'a:b'],
    ...['/', '\\', '*', '?', '"', '<', '>', '|'].map((c) => [`x${c}y`, 'invalid', `x${c}y`]),
    ['in.ts', 'exists', 'in.ts'],
  ]
  for (const [input, error, name] of cases) {
    assert.deepEqual(checkNewFileName(input, files), { name, error }, JSON.stringify(input))
  }
})
