// The editors' composables against fake calls: what they read on opening
// and in which order, what stops them, and what a save or a delete tells
// the operator and where it goes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ApiError } from '../../src/lib/api/client.js'
import { t } from '../../src/lib/i18n.js'
import { useProcessEditor } from '../../src/lib/useProcessEditor.js'
import { useProfileEditor } from '../../src/lib/useProfileEditor.js'
import { useTriggerChannels, useTriggerEditor } from '../../src/lib/useTriggerEditor.js'
import { mount, quietly, settle } from './mount.js'

// Records every call as "resource.name args" and answers from `replies`
// (a value, or a function of the arguments; a thrown error rejects).
function fakeCalls(replies) {
  const log = []
  const calls = {}
  for (const [resource, names] of Object.entries(replies)) {
    calls[resource] = {}
    for (const [name, reply] of Object.entries(names)) {
      calls[resource][name] = async (...args) => {
        log.push(`${resource}.${name}${args.length ? ` ${args.map((a) => JSON.stringify(a)).join(' ')}` : ''}`)
        return typeof reply === 'function' ? reply(...args) : reply
      }
    }
  }
  return { calls, log }
}

function fakeRouter() {
  const pushed = []
  return { pushed, push: async (path) => pushed.push(path) }
}

// Collects what alert and confirm were asked; confirm answers `answer`.
function dialogs(answer = true) {
  const seen = { alerts: [], confirms: [] }
  globalThis.alert = (text) => seen.alerts.push(text)
  globalThis.confirm = (text) => {
    seen.confirms.push(text)
    return answer
  }
  return seen
}

const refused = (status, text, statusText = '') => () => {
  throw new ApiError('call', { status, text, statusText })
}
const noAnswer = () => {
  throw new ApiError('call', { cause: new Error('offline') })
}

const streamRecord = { id: 7, name: 'cam', profile_id: 1, restart_time: 5, variables_value: {} }

test('stream editor: what opening reads, in order, and what stops it', async () => {
  const cases = [
    {
      what: 'an existing stream',
      id: '7',
      replies: { get: streamRecord },
      want: ['profiles.list', 'processes.get "7"', 'processes.list', 'servers.list'],
      ready: true,
      problem: '',
    },
    { what: 'a new stream reads no record', id: '0', replies: {}, want: ['profiles.list', 'processes.list', 'servers.list'], ready: true, problem: '' },
    { what: 'an unknown stream shows no form', id: '7', replies: { get: null }, want: ['profiles.list', 'processes.get "7"', 'processes.list', 'servers.list'], ready: false, problem: 'missing' },
    { what: 'a record that fails to load', id: '7', replies: { get: noAnswer }, want: ['profiles.list', 'processes.get "7"', 'processes.list', 'servers.list'], ready: false, problem: 'failed' },
    // A 401 resolves to undefined: the browser is on its way to the login.
    { what: 'a 401 on the profiles', id: '7', replies: { profiles: undefined }, want: ['profiles.list'], ready: false, problem: '' },
    { what: 'a 401 on the record', id: '7', replies: { get: undefined }, want: ['profiles.list', 'processes.get "7"'], ready: false, problem: '' },
  ]
  for (const c of cases) {
    const { calls, log } = fakeCalls({
      profiles: { list: 'profiles' in c.replies ? c.replies.profiles : [{ id: 1, name: 'p' }] },
      processes: { get: c.replies.get, list: [{ group: 'a' }, { group: 'b' }, { group: 'a' }] },
      servers: { list: null },
    })
    const { result } = mount(() => useProcessEditor(c.id, { calls, router: fakeRouter() }))
    await quietly(settle)
    assert.deepEqual(log, c.want, c.what)
    assert.equal(result.recordReady.value, c.ready, c.what)
    assert.equal(result.problem.value, c.problem, c.what)
  }
})

test('stream editor: a loaded record and its save', async () => {
  const saves = [
    { what: 'accepted', reply: {}, alerts: [], pushed: ['/streams'] },
    {
      what: 'refused fields are named',
      reply: refused(400, JSON.stringify({ fields: { name: 'name is empty', restart_time: 'too small' } })),
      alerts: ['name is empty\ntoo small'],
      pushed: [],
    },
    { what: 'another refusal by its status', reply: refused(500, 'boom', 'Internal Server Error'), alerts: [`${t('process.error')}: Internal Server Error`], pushed: [] },
    { what: 'no answer keeps the form', reply: noAnswer, alerts: [t('process.save_failed')], pushed: [] },
    { what: 'a 401 goes nowhere else', reply: undefined, alerts: [], pushed: [] },
  ]
  for (const s of saves) {
    const { calls, log } = fakeCalls({
      profiles: { list: [{ id: 1, name: 'p' }] },
      processes: { get: streamRecord, list: [], save: s.reply },
      servers: { list: [{ id: 2, name: 'child' }] },
    })
    const router = fakeRouter()
    const seen = dialogs()
    const { result } = mount(() => useProcessEditor('7', { calls, router }))
    await settle()
    assert.deepEqual(result.groups.value, [], s.what)
    assert.deepEqual(result.servers.value, [{ id: 2, name: 'child' }], s.what)
    result.process.name = 'renamed'
    await quietly(result.save)
    const saved = log.find((l) => l.startsWith('processes.save'))
    assert.match(saved, /^processes\.save "7" /, s.what)
    const body = JSON.parse(saved.slice('processes.save "7" '.length))
    assert.equal(body.name, 'renamed', `${s.what}: the form's change is saved`)
    assert.equal(body.id, 7, `${s.what}: what the form does not show stays`)
    assert.deepEqual(seen.alerts, s.alerts, s.what)
    assert.deepEqual(router.pushed, s.pushed, s.what)
    assert.equal(result.saving.value, false, s.what)
  }
})

// A get that answers `first` on opening and `again` on every later read.
const readTwice = (first, again) => {
  let n = 0
  return () => (n++ === 0 ? first : again)
}

test('stream editor: a save reads the stream again and asks before writing over a deletion or a change', async () => {
  const cases = [
    { what: 'unchanged since opening', again: streamRecord, answer: true, confirms: [], saved: true },
    { what: 'deleted, confirmed', again: null, answer: true, confirms: [t('process.gone_confirm', { name: 'cam' })], saved: true },
    { what: 'deleted, declined', again: null, answer: false, confirms: [t('process.gone_confirm', { name: 'cam' })], saved: false },
    { what: 'changed, declined', again: { ...streamRecord, is_active: true }, answer: false, confirms: [t('process.changed_confirm', { name: 'cam' })], saved: false },
    { what: 'a 401 on the read', again: undefined, answer: true, confirms: [], saved: false },
  ]
  for (const c of cases) {
    const { calls, log } = fakeCalls({
      profiles: { list: [{ id: 1, name: 'p' }] },
      processes: { get: readTwice(streamRecord, c.again), list: [], save: {} },
      servers: { list: null },
    })
    const router = fakeRouter()
    const seen = dialogs(c.answer)
    const { result } = mount(() => useProcessEditor('7', { calls, router }))
    await settle()
    await result.save()
    assert.deepEqual(seen.confirms, c.confirms, c.what)
    assert.equal(log.filter((l) => l === 'processes.get "7"').length, 2, c.what)
    assert.equal(log.some((l) => l.startsWith('processes.save')), c.saved, c.what)
    assert.deepEqual(router.pushed, c.saved ? ['/streams'] : [], c.what)
  }
  // A new stream has nothing to read again.
  const { calls, log } = fakeCalls({ profiles: { list: [] }, processes: { get: null, list: [], save: {} }, servers: { list: null } })
  const { result } = mount(() => useProcessEditor('0', { calls, router: fakeRouter() }))
  await settle()
  await result.save()
  assert.ok(!log.includes('processes.get "0"'))
  assert.ok(log.some((l) => l.startsWith('processes.save')))
})

test('profile editor: a save reads the profile again, asks over a deletion or a change, and names the stopped streams it will start', async () => {
  const stored = { name: 'hd', command: 'ffmpeg -i x', application: null, variable: null, profile_type: 'manual' }
  const streams = [
    { profile_id: 3, is_active: false },
    { profile_id: 3, is_active: false },
    { profile_id: 3, is_active: true },
    { profile_id: 4, is_active: false },
  ]
  const starts = t('profiles.save_starts', { count: 2 })
  const cases = [
    { what: 'unchanged: no question, nothing starts', edit: null, again: stored, answer: true, confirms: [], saved: true },
    { what: 'changed, stopped streams, confirmed', edit: 'ffmpeg -i y', again: stored, answer: true, confirms: [starts], saved: true },
    { what: 'changed, stopped streams, declined', edit: 'ffmpeg -i y', again: stored, answer: false, confirms: [starts], saved: false },
    { what: 'changed, no stopped stream', edit: 'ffmpeg -i y', again: stored, list: [{ profile_id: 3, is_active: true }], answer: true, confirms: [], saved: true },
    { what: 'gone, declined', edit: 'ffmpeg -i y', again: null, answer: false, confirms: [t('profiles.gone_confirm', { name: 'hd' })], saved: false },
    { what: 'gone, confirmed: a new profile starts nothing', edit: 'ffmpeg -i y', again: null, answer: true, confirms: [t('profiles.gone_confirm', { name: 'hd' })], saved: true },
    { what: 'changed by another, declined', edit: null, again: { ...stored, command: 'other' }, answer: false, confirms: [t('profiles.changed_confirm', { name: 'hd' })], saved: false },
    {
      what: 'changed by another, confirmed, then the starts',
      edit: null,
      again: { ...stored, command: 'other' },
      answer: true,
      confirms: [t('profiles.changed_confirm', { name: 'hd' }), starts],
      saved: true,
    },
    { what: 'a 401 on the read', edit: 'ffmpeg -i y', again: undefined, answer: true, confirms: [], saved: false },
  ]
  for (const c of cases) {
    const { calls, log } = fakeCalls({
      profiles: { get: readTwice(stored, c.again), save: {} },
      processes: { list: c.list ?? streams },
      settings: {},
    })
    const router = fakeRouter()
    const seen = dialogs(c.answer)
    const { result } = mount(() => useProfileEditor('3', { calls, router, settings: { state: {} } }))
    await settle()
    if (c.edit) result.profile.command = c.edit
    await result.save()
    assert.deepEqual(seen.confirms, c.confirms, c.what)
    assert.equal(log.some((l) => l.startsWith('profiles.save')), c.saved, c.what)
    assert.deepEqual(router.pushed, c.saved ? ['/profile'] : [], c.what)
    assert.equal(result.busy.value, false, c.what)
  }
})

test('profile editor: the delete question counts the streams, and a refused save is alerted', async () => {
  const profile = { id: 3, name: 'hd', command: 'ffmpeg -i x', profile_type: 'manual' }
  const cases = [
    { what: 'unused', list: [{ profile_id: 4 }], confirm: t('profiles.delete_confirm', { name: 'hd' }) },
    { what: 'used twice', list: [{ profile_id: 3 }, { profile_id: 3 }, { profile_id: 1 }], confirm: t('profiles.delete_confirm_used', { name: 'hd', count: 2 }) },
    { what: 'list refused: unknown', list: refused(500, 'no'), confirm: t('profiles.delete_confirm_used', { name: 'hd', count: '?' }) },
  ]
  for (const c of cases) {
    const { calls, log } = fakeCalls({ profiles: { get: profile, remove: {} }, processes: { list: c.list }, settings: {} })
    const router = fakeRouter()
    const seen = dialogs(true)
    const { result } = mount(() => useProfileEditor('3', { calls, router, settings: { state: {} } }))
    await settle()
    assert.equal(result.ready.value, true, c.what)
    await quietly(result.remove)
    assert.deepEqual(seen.confirms, [c.confirm], c.what)
    assert.deepEqual(log, ['profiles.get "3"', 'processes.list', 'profiles.remove "3"'], c.what)
    assert.deepEqual(router.pushed, ['/profile'], c.what)
  }

  // Declined: nothing is deleted and the page stays.
  const { calls, log } = fakeCalls({ profiles: { get: profile, remove: {}, save: refused(400, '{"detail":"name taken"}', 'Bad Request') }, processes: { list: [] }, settings: {} })
  const router = fakeRouter()
  const seen = dialogs(false)
  const { result } = mount(() => useProfileEditor('3', { calls, router, settings: { state: {} } }))
  await settle()
  await result.remove()
  assert.ok(!log.includes('profiles.remove "3"'))
  await result.save()
  assert.equal(seen.alerts.length, 1)
  assert.match(seen.alerts[0], /name taken/)
  assert.deepEqual(router.pushed, [])
  assert.equal(result.busy.value, false)
})

test('profile editor: a new profile reads nothing until its type is chosen; the editor height is kept once taken', async () => {
  const settings = { state: { client_interfaces: { profiles_editor: { editor_height: 100 } } } }
  const replies = [() => ({}), refused(500, 'no'), () => undefined]
  const { calls, log } = fakeCalls({ profiles: {}, processes: {}, settings: { editorHeight: () => replies.shift()() } })
  const { result } = mount(() => useProfileEditor('0', { calls, router: fakeRouter(), settings }))
  await settle()
  assert.deepEqual(log, [])
  assert.equal(result.choosing.value, true)
  result.chooseType('constructor')
  assert.equal(result.profile.profile_type, 'constructor')
  assert.equal(result.ready.value, true)

  await result.saveHeight(300)
  assert.equal(settings.state.client_interfaces.profiles_editor.editor_height, 300, 'taken')
  await quietly(() => result.saveHeight(400))
  assert.equal(settings.state.client_interfaces.profiles_editor.editor_height, 300, 'refused: not kept')
  await result.saveHeight(500)
  assert.equal(settings.state.client_interfaces.profiles_editor.editor_height, 300, '401: not kept')
})

test('trigger editor: loading, a missing trigger, and the save', async () => {
  const missing = fakeCalls({ triggers: { get: null } })
  const m = mount(() => useTriggerEditor('9', { calls: missing.calls.triggers, router: fakeRouter() }))
  await quietly(settle)
  assert.equal(m.result.problem.value, 'missing')
  assert.equal(m.result.ready.value, false)

  const saves = [
    { reply: {}, alerts: [], pushed: ['/trigger'] },
    { reply: refused(400, 'trigger name is empty', 'Bad Request'), alerts: ['trigger name is empty'], pushed: [] },
    { reply: noAnswer, alerts: [t('triggers.error')], pushed: [] },
  ]
  for (const s of saves) {
    const { calls, log } = fakeCalls({ triggers: { get: { custom_triggers: [{ id: 9, name: 'x', text: 'err', regular: false }] }, save: s.reply } })
    const router = fakeRouter()
    const seen = dialogs()
    const { result } = mount(() => useTriggerEditor('9', { calls: calls.triggers, router }))
    await settle()
    assert.equal(result.ready.value, true)
    await quietly(result.save)
    assert.equal(log[0], 'triggers.get "9"')
    assert.match(log[1], /^triggers\.save "9" /)
    assert.deepEqual(seen.alerts, s.alerts)
    assert.deepEqual(router.pushed, s.pushed)
  }
})

test("trigger channels: a box changes only once the service has done it, one click at a time", async () => {
  let answer
  const { calls, log } = fakeCalls({
    triggers: {
      channels: [{ id: 1, name: 'cam', seted: true }, { id: 2, name: 7 }],
      toggleChannel: () => answer(),
    },
  })
  const { result } = mount(() => useTriggerChannels('5', { calls: calls.triggers }))
  await settle()
  assert.deepEqual(result.channels.value, [{ id: 1, name: 'cam', seted: true }, { id: 2, name: '7', seted: false }])

  const cases = [
    { what: 'done', reply: () => ({}), seted: false },
    { what: 'refused', reply: refused(500, 'no'), seted: false },
    { what: '401', reply: () => undefined, seted: false },
    { what: 'done again', reply: () => ({}), seted: true },
  ]
  const channel = result.channels.value[0]
  for (const c of cases) {
    answer = c.reply
    const first = result.toggle(channel)
    assert.ok(result.pending.value.has(1), c.what)
    await quietly(async () => {
      await result.toggle(channel) // ignored while the first is pending
      await first
    })
    assert.equal(channel.seted, c.seted, c.what)
    assert.equal(result.pending.value.has(1), false, c.what)
  }
  assert.equal(log.filter((l) => l.startsWith('triggers.toggleChannel')).length, cases.length)
})
