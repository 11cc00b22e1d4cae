import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  applicationFromValue,
  applicationOptions,
  applicationValue,
  fieldMessages,
  loadedProfile,
  plainText,
  problemText,
  saveBody,
  visibleProfiles,
} from '../../src/lib/profileEditor.js'
import { channelPath, loadedTrigger, saveBody as triggerBody } from '../../src/lib/triggerEditor.js'
import { alertText, fieldMarks, sortFindings, withSide } from '../../src/lib/profileBuilder.js'

test('the text of a refused profile save', () => {
  const cases = [
    { body: '{"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed","fields":{"command":"command is required","name":"name is required"}}', want: 'command is required\nname is required' },
    { body: '{"title":"Bad Request","status":400,"detail":"validation failed","fields":{"name":"profile with this name already exists"}}', want: 'profile with this name already exists' },
    { body: '{"title":"Internal Server Error","status":500,"detail":"config: disk full"}', want: 'config: disk full' },
    { body: '{"title":"Internal Server Error","status":500,"detail":""}', want: 'Internal Server Error' },
    { body: '{"error":"nope"}', want: 'nope' },
    { body: '{}', want: 'Error' },
    { body: 'null', want: 'Error' },
    { body: '<html>bad gateway</html>', status: 'Bad Gateway', want: 'Error: Bad Gateway' },
    { body: '', status: '', want: 'Error' },
  ]
  for (const c of cases) assert.equal(problemText(c.body, c.status ?? 'Bad Request', 'Error'), c.want, c.body)
  // The stream editor alerts only the field messages; without them it tells the status.
  for (const [body, want] of [
    [cases[0].body, 'command is required\nname is required'],
    [JSON.parse(cases[1].body), 'profile with this name already exists'],
    [cases[2].body, ''],
    ['{"fields":{"a":"","b":null,"c":"c is wrong"}}', 'c is wrong'],
    ['<html>', ''],
    ['null', ''],
  ]) assert.equal(fieldMessages(body), want, String(body))
  assert.equal(plainText('SetProcessTrigger: process with id 9 not found\n', 'Bad Request', 'Error'), 'SetProcessTrigger: process with id 9 not found')
  assert.equal(plainText('', 'Bad Request', 'Error'), 'Error: Bad Request')
})

test('a profile: its type fixed on loading, the name trimmed on saving, hidden profiles left out', () => {
  assert.equal(loadedProfile({ name: 'a', command: 'c', profile_type: '' }).profile_type, 'manual')
  assert.equal(loadedProfile({ name: 'a', command: 'c' }).profile_type, 'manual')
  assert.equal(loadedProfile({ name: 'a', command: 'c', profile_type: 'constructor' }).profile_type, 'constructor')
  const variable = { Variable: [{ desc: 'i' }] }
  assert.deepEqual(saveBody({ name: '  cam  ', command: 'ffmpeg', application: 2, variable, profile_type: 'constructor' }), {
    name: 'cam',
    command: 'ffmpeg',
    application: 2,
    variable,
    profile_type: 'constructor',
  })
  // A manual profile stored without a type is saved without one, so an unchanged save is one.
  const manual = { name: 'm', command: 'c', profile_type: 'manual' }
  const cases = [
    [null, 'manual'],
    [{ name: 'm', command: 'c' }, ''],
    [{ name: 'm', command: 'c', profile_type: '' }, ''],
    [{ name: 'm', command: 'c', profile_type: 'manual' }, 'manual'],
  ]
  for (const [stored, want] of cases) assert.equal(saveBody(manual, stored).profile_type, want, JSON.stringify(stored))
  assert.equal(saveBody({ ...manual, profile_type: 'constructor' }, { name: 'm' }).profile_type, 'constructor')
  const list = [
    { id: 1, profile: { name: 'SD h264' } },
    { id: 9, profile: { name: 'PROFILE FOR direct one', profile_type: 'manual' } },
    { id: 10, profile: null },
    { id: 11, profile: { name: 'built', profile_type: 'constructor' } },
  ]
  assert.deepEqual(visibleProfiles(list), [
    { id: 1, name: 'SD h264', type: 'manual' },
    { id: 11, name: 'built', type: 'constructor' },
  ])
})

test('the application choices of the settings', () => {
  const settings = { main_application: 'ffmpeg', alternative_applications: [{ id: 2, path: '/opt/a' }, { id: 0, path: 'unsaved' }, { id: 5, path: '/opt/b' }] }
  assert.deepEqual(applicationOptions(settings), [
    { value: 0, label: 'ffmpeg' },
    { value: 2, label: '/opt/a' },
    { value: 5, label: '/opt/b' },
  ])
  assert.deepEqual(applicationOptions({}), [])
  assert.deepEqual(applicationOptions({ alternative_applications: [{ id: 2, path: '/opt/a' }] }), [{ value: 2, label: '/opt/a' }])
  // The main application is held as null, an alternative by its id.
  assert.equal(applicationValue(null), 0)
  assert.equal(applicationValue(5), 5)
  assert.equal(applicationFromValue(0), null)
  assert.equal(applicationFromValue('5'), 5)
})

test('a trigger as loaded, saved and attached', () => {
  assert.deepEqual(loadedTrigger({ custom_triggers: [{ id: 101, name: 'eof', text: 'End of file', regular: true }], static_triggers: [{ id: 1, name: 'Bitrate' }] }), {
    trigger: { id: 101, name: 'eof', text: 'End of file', regular: true },
    builtIn: false,
  })
  assert.deepEqual(loadedTrigger({ custom_triggers: null, static_triggers: [{ id: 1, name: 'Bitrate' }] }), {
    trigger: { id: 1, name: 'Bitrate', text: '', regular: false },
    builtIn: true,
  })
  assert.equal(loadedTrigger(null), null)
  assert.equal(loadedTrigger({ custom_triggers: [], static_triggers: [] }), null)
  assert.deepEqual(triggerBody({ id: 1, name: 'Bitrate', text: '', regular: false }, true), { id: 1, name: 'Bitrate', text: '', regular: false, static: true })
  assert.equal(channelPath(101, { id: 7, seted: true }), '/triggers/101/channels/7/unset')
  assert.equal(channelPath(101, { id: 7, seted: false }), '/triggers/101/channels/7/set')
})

test('alerts in order of severity, and the fields they mark', () => {
  const findings = [
    { id: 'a', severity: 'info', flag: '-g', message: 'note' },
    { id: 'b', severity: 'warning', flag: '-b:v', message: 'warn' },
    { id: 'c', severity: 'error', flag: '-b:v/-crf', message: 'both' },
    { id: 'd', severity: 'warning', message: 'no flag' },
    { id: 'e', severity: 'error', flag: '-t', message: 'unknown flag' },
  ]
  assert.deepEqual(sortFindings(findings).map((f) => f.id), ['c', 'e', 'b', 'd', 'a'])
  assert.equal(alertText(findings[1]), '@ -b:v - warn')
  assert.equal(alertText(findings[3]), 'no flag')
  // The most severe finding of a field wins; flags without a field mark nothing.
  assert.deepEqual(fieldMarks(findings), { gop: 'info', targetBitrate: 'error' })
  assert.deepEqual(fieldMarks([{ severity: 'warning', flag: '-hwaccel' }, { severity: 'info', flag: '-deint' }]), { hwaccel: 'warning', nvdecDeint: 'info' })
})

test('a custom size takes one automatic side at most', () => {
  assert.equal(withSide('1280x720', 'height', '-1'), '1280x-1')
  assert.equal(withSide('1280x-1', 'width', '-1'), null)
  assert.equal(withSide('', 'width', '640'), '640x')
  assert.equal(withSide('640x', 'height', ' 360 '), '640x360')
})
