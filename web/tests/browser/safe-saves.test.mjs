// Saves in the editors that could undo what the operator or another browser
// did, against the real service: a profile saved unchanged starts, restarts
// and writes nothing; a change that will start stopped streams asks first
// with their number; a stream or profile deleted or changed by another
// browser since the page was opened is told and written only when confirmed.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, statSync } from 'node:fs'
import { launchBrowser, pageWithDialogs, startService, stream, until } from './service.mjs'

let svc
let browser

before(async () => {
  svc = await startService({
    process: [stream(1, 'running', { is_active: true }), stream(2, 'stopped one'), stream(3, 'stopped two')],
  })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

async function listed(id) {
  return ((await svc.api('GET', '/processes')).body ?? []).find((s) => s.id === id)
}

test('a profile saved unchanged changes no stream and writes no file; a change asks first, naming the stopped streams', async () => {
  const pid = await until(async () => (await listed(1))?.state?.pid > 0 && (await listed(1)).state.pid, 30_000, 'the running stream')
  const file = () => ({ text: readFileSync(svc.configPath, 'utf8'), mtime: statSync(svc.configPath).mtimeMs })
  const before = file()

  let answer = true
  const { page, dialogs } = await pageWithDialogs(browser, { answer: () => answer })
  try {
    await svc.open(page, '/profile/edit/1')
    await page.getByTestId('profile-manual').waitFor()
    await page.getByTestId('profile-save').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.deepEqual(dialogs, [])
    assert.notEqual((await svc.api('GET', '/profiles/1')).body, null, 'the profile keeps its id')
    for (const id of [2, 3]) assert.equal((await listed(id)).is_active, false, `stream ${id} stays stopped`)
    assert.equal((await listed(1)).state?.pid, pid, 'the running stream was not restarted')
    assert.deepEqual(file(), before)

    // A change: the question names the two stopped streams; declined, nothing is written.
    answer = false
    await svc.open(page, '/profile/edit/1')
    await page.getByTestId('profile-manual').waitFor()
    await page.getByTestId('profile-name-input').fill('testcard renamed')
    await page.getByTestId('profile-save').click()
    await until(() => dialogs.length === 1, 15_000, 'the question')
    assert.equal(dialogs[0].type, 'confirm')
    assert.equal(
      dialogs[0].message,
      'Saving restarts the streams of this profile and starts the 2 of them that are stopped. Save?',
    )
    assert.equal(new URL(page.url()).pathname, '/profile/edit/1')
    assert.equal((await svc.api('GET', '/profiles/1')).body?.name, 'testcard')
    assert.deepEqual(file(), before)

    // Confirmed: the Part's replacement, which starts them.
    answer = true
    await page.getByTestId('profile-save').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.equal(dialogs.length, 2)
    for (const id of [2, 3]) assert.equal((await listed(id)).is_active, true, `stream ${id} started`)
  } finally {
    await page.close()
    for (const id of [1, 2, 3]) await svc.api('POST', `/processes/${id}/stop`)
  }
})

async function createStream(name) {
  const res = await svc.api('POST', '/processes', { name, group: '', profile: 1, is_active: false, restart_time: -1, server_id: 0 })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return res.body.id
}

const byName = async (name) => ((await svc.api('GET', '/processes')).body ?? []).filter((s) => s.name === name)

test('a stream deleted or changed by another browser is told, and written only when confirmed', async () => {
  let answer = false
  const { page, dialogs } = await pageWithDialogs(browser, { answer: () => answer })
  try {
    const gone = await createStream('deleted meanwhile')
    await svc.open(page, `/process/${gone}`)
    await page.getByTestId('process-editor').waitFor()
    await until(async () => (await page.getByTestId('process-name').inputValue()) === 'deleted meanwhile', 15_000, 'the form')
    assert.equal((await svc.api('DELETE', `/processes/${gone}`)).status, 204)
    await page.getByTestId('process-save').click()
    await until(() => dialogs.length === 1, 15_000, 'the question')
    assert.match(dialogs[0].message, /^The stream deleted meanwhile was deleted since this page was opened\./)
    assert.equal(new URL(page.url()).pathname, `/process/${gone}`)
    assert.deepEqual(await byName('deleted meanwhile'), [], 'declined: not brought back')
    answer = true
    await page.getByTestId('process-save').click()
    await page.waitForURL(`${svc.url}/streams`)
    assert.equal((await byName('deleted meanwhile')).length, 1, 'confirmed: saved again')

    const shared = await createStream('shared')
    answer = false
    await svc.open(page, `/process/${shared}`)
    await until(async () => (await page.getByTestId('process-name').inputValue()) === 'shared', 15_000, 'the form')
    const record = (await svc.api('GET', `/processes/${shared}`)).body
    assert.equal((await svc.api('PUT', `/processes/${shared}`, { ...record, name: 'renamed by another' })).status, 200)
    await page.getByTestId('process-save').click()
    await until(() => dialogs.length === 3, 15_000, 'the second question')
    assert.match(dialogs[2].message, /^The stream shared was changed since this page was opened\./)
    assert.equal((await byName('renamed by another')).length, 1, 'the other save stands')
    assert.deepEqual(await byName('shared'), [])
  } finally {
    await page.close()
  }
})

test('a profile deleted by another browser is told, and not brought back when declined', async () => {
  const res = await svc.api('POST', '/profiles', { name: 'doomed', command: 'ffmpeg -i ${i} ${o}', application: null })
  assert.equal(res.status, 201)
  const id = ((await svc.api('GET', '/profiles')).body ?? []).find((e) => e.profile?.name === 'doomed').id
  const { page, dialogs } = await pageWithDialogs(browser, { answer: () => false })
  try {
    await svc.open(page, `/profile/edit/${id}`)
    await page.getByTestId('profile-manual').waitFor()
    assert.equal((await svc.api('DELETE', `/profiles/${id}`)).status, 204)
    await page.getByTestId('profile-save').click()
    await until(() => dialogs.length === 1, 15_000, 'the question')
    assert.match(dialogs[0].message, /^The profile doomed was deleted, or replaced by another save, since this page was opened\./)
    assert.equal(new URL(page.url()).pathname, `/profile/edit/${id}`)
    const names = ((await svc.api('GET', '/profiles')).body ?? []).map((e) => e.profile?.name)
    assert.ok(!names.includes('doomed'), names.join())
  } finally {
    await page.close()
  }
})
