// Drives the stream editor (/process/:id) in Debian's Chromium against the
// real service: streams made from a profile with variables and from a
// command of their own, an edit that must keep the stream's id and
// triggers, the reset of values that do not match the profile's variables,
// a failed save, and the file picker. The service runs without a port
// range, child servers or a file area; a test that needs a settings view
// with a range, a server list or a folder listing answers that route itself.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, startService, until } from './service.mjs'

// A profile whose variables cover every control: a select, a check box and
// the automatic input and output text fields.
const VARS_COMMAND =
  'ffmpeg -i ${i} ${gpu} ${an} -f null ${o} WHERE [' +
  '{"desc":"gpu","data":{"name":"GPU","description":"GPU index","command":"-gpu $value","default":"0","extension":{"type":"select","options":["0","1"]}}},' +
  '{"desc":"an","data":{"name":"No audio","description":"Drop the audio","command":"-an","default":"","extension":{"type":"checkbox","options":null}}}]'

const SETTINGS_VIEW = { version: 'test', start_delay: 0, auto_input: { enabled: true, started_port: 900, ended_port: 1000 } }

let svc
let browser

before(async () => {
  svc = await startService()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

async function profileId(name) {
  const list = (await svc.api('GET', '/profiles')).body
  return list.find((e) => e.profile.name === name)?.id
}

async function createProfile(name, command) {
  const res = await svc.api('POST', '/profiles', { name, command, application: null })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return profileId(name)
}

async function createStream(fields) {
  const res = await svc.api('POST', '/processes', {
    group: '',
    is_active: false,
    restart_time: -1,
    server_id: 0,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
    monitoring: null,
    ...fields,
  })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return res.body
}

async function streamByName(name) {
  const list = (await svc.api('GET', '/processes')).body ?? []
  const entry = list.find((s) => s.name === name)
  return entry ? (await svc.api('GET', `/processes/${entry.id}`)).body : undefined
}

// A page with every browser dialog recorded (prompts answered from
// `answers`), and the console errors collected.
async function newPage({ settings = null, servers = null, answers = [] } = {}) {
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    if (d.type() === 'prompt') await d.accept(answers.shift() ?? '')
    else await d.accept()
  })
  if (settings) {
    await page.route('**/api/settings', (r) => r.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify(settings) }))
  }
  if (servers) {
    await page.route('**/api/servers', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(servers) }))
  }
  return { page, dialogs }
}

const editor = (page) => page.getByTestId('process-editor')

test('a stream from a profile with variables, a cron row and monitoring is saved with every field', async () => {
  const pid = await createProfile('with vars', VARS_COMMAND)
  await createStream({ name: 'existing', group: 'studio', profile: 1 })
  const { page, dialogs } = await newPage({ settings: SETTINGS_VIEW, servers: [{ id: 3, name: 'edge' }] })
  try {
    await svc.open(page, '/process/0')
    await editor(page).waitFor()
    await page.getByTestId('process-name').fill('from profile')

    // Group suggestions come from the stream list; servers start with Local.
    await until(async () => (await page.locator('#process-groups option').count()) === 1, 15_000, 'group suggestions')
    assert.equal(await page.locator('#process-groups option').getAttribute('value'), 'studio')
    await page.getByTestId('process-group').fill('cams')
    assert.deepEqual(await page.getByTestId('process-server').locator('option').allTextContents(), ['Local', 'edge'])

    await page.getByTestId('process-profile').selectOption({ label: 'with vars' })
    await page.getByTestId('variables').waitFor()
    // gpu (select), an (check box), i and o (text fields), in declaration order.
    assert.deepEqual(await page.getByTestId('variable-0-value').locator('option').allTextContents(), ['0', '1'])
    await page.getByTestId('variable-0-value').selectOption('1')
    await page.getByTestId('variable-1-value').check()
    // The automatic input toggle exists for "i" only and writes the template.
    assert.equal(await page.getByTestId('variable-3-auto').count(), 0)
    await page.getByTestId('variable-2-auto').check()
    assert.equal(await page.getByTestId('variable-2-value').inputValue(), 'udp://${host}:${port}')
    await page.getByTestId('variable-2-auto').uncheck()
    assert.equal(await page.getByTestId('variable-2-value').inputValue(), '')
    await page.getByTestId('variable-2-value').fill('/media/in.ts')
    await page.getByTestId('variable-3-value').fill('/media/out.ts')

    await page.getByTestId('process-restart-time').fill('7')

    await page.getByTestId('cron-add').click()
    await page.getByTestId('cron-add').click()
    assert.equal(await page.getByTestId('cron-1-time').inputValue(), '* * * * *')
    await page.getByTestId('cron-0-delete').click()
    assert.equal(await page.getByTestId('cron-row').count(), 1)
    assert.match(await page.getByTestId('cron-row').textContent(), /#0/)
    await page.getByTestId('cron-0-action').selectOption({ label: 'Restart' })
    await page.getByTestId('cron-0-time').fill('0 3 * * *')

    await page.getByTestId('monitoring-on').check()
    for (const id of ['monitoring-short', 'monitoring-long', 'monitoring-activeness', 'monitoring-progress', 'monitoring-total-size', 'monitoring-speed']) {
      assert.equal(await page.getByTestId(id).isChecked(), true, id)
    }
    assert.match(await page.getByTestId('monitoring').textContent(), /100 MiB/)
    await page.getByTestId('monitoring-long').uncheck()
    await page.getByTestId('monitoring-speed').uncheck()

    await page.getByTestId('process-save').click()
    await page.waitForURL(`${svc.url}/streams`)
    assert.deepEqual(dialogs, [])

    const saved = await streamByName('from profile')
    assert.ok(saved, 'the stream was created')
    assert.ok(saved.id > 0)
    assert.deepEqual(
      {
        name: saved.name,
        group: saved.group,
        profile: saved.profile,
        variables_value: saved.variables_value,
        is_active: saved.is_active,
        restart_time: saved.restart_time,
        server_id: saved.server_id,
        actions: saved.actions,
        monitoring: saved.monitoring,
        is_direct_profile: saved.is_direct_profile,
      },
      {
        name: 'from profile',
        group: 'cams',
        profile: pid,
        variables_value: {
          variables_values: [
            { desc: 'gpu', val: '1' },
            { desc: 'an', val: 'true' },
            { desc: 'i', val: '/media/in.ts' },
            { desc: 'o', val: '/media/out.ts' },
          ],
        },
        is_active: false,
        restart_time: 7,
        server_id: 0,
        actions: { process_actions: [{ action: 2, cron_time: '0 3 * * *' }] },
        monitoring: {
          progress: { enable_total_size_check: true, enable_speed_check: false },
          enable_short_term_check: true,
          enable_long_term_check: false,
          enable_activeness_check: true,
        },
        is_direct_profile: undefined,
      },
    )
  } finally {
    await page.close()
  }
})

test('a direct-command stream typed into the code editor is saved and shown again', async () => {
  const command = 'ffmpeg -hide_banner -f lavfi -i testsrc=size=64x48 -t 1 -f null ${o}'
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/process/0?direct=1')
    await editor(page).waitFor()
    assert.equal(await page.getByTestId('process-profile').count(), 0, 'no profile selection for a direct stream')
    // The service has no server list yet: only Local is offered.
    assert.deepEqual(await page.getByTestId('process-server').locator('option').allTextContents(), ['Local'])
    await page.getByTestId('process-name').fill('direct one')
    const content = page.getByTestId('command-editor-content')
    await content.click()
    await page.keyboard.type(command)
    // The placeholder is marked.
    assert.equal(await page.getByTestId('command-editor').locator('.cm-template-var').first().textContent(), '${o}')
    await page.getByTestId('process-restart').uncheck()
    assert.equal(await page.getByTestId('process-restart-time').count(), 0)
    await page.getByTestId('process-save').click()
    await page.waitForURL(`${svc.url}/streams`)
    assert.deepEqual(dialogs, [])

    const saved = await streamByName('direct one')
    assert.ok(saved, 'the stream was created')
    assert.equal(saved.is_direct_profile, true)
    assert.equal(saved.direct_command, command)
    assert.equal(saved.restart_time, -1)
    assert.equal(saved.monitoring, null)
    assert.deepEqual(saved.actions, { process_actions: [] })

    // Opened again: the command is in the editor, restart on crash off.
    await page.goto(`${svc.url}/process/${saved.id}`)
    await editor(page).waitFor()
    await until(async () => (await content.textContent()) === command, 15_000, 'the command in the editor')
    assert.equal(await page.getByTestId('process-restart').isChecked(), false)
  } finally {
    await page.close()
  }
})

test('an edit keeps the stream id and its triggers', async () => {
  const created = await createStream({ name: 'with triggers', group: 'g1', profile: 1, restart_time: 4 })
  const add = await svc.api('POST', '/triggers/0', { id: 0, name: 'freeze', text: 'frozen', regular: false })
  assert.equal(add.status, 201)
  const custom = (await svc.api('GET', '/triggers/list')).body.find((tr) => tr.name === 'freeze')
  assert.ok(custom && custom.id >= 100)
  for (const tid of [custom.id, 1]) {
    const res = await svc.api('POST', `/triggers/${tid}/channels/${created.id}/set`)
    assert.equal(res.status, 201, JSON.stringify(res.body))
  }
  const before = (await svc.api('GET', `/processes/${created.id}`)).body
  assert.deepEqual(before.triggers, { custom_triggers_id: [custom.id], static_triggers_id: [1] })

  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, `/process/${created.id}`)
    await editor(page).waitFor()
    await until(async () => (await page.getByTestId('process-name').inputValue()) === 'with triggers', 15_000, 'the loaded name')
    assert.equal(await page.getByTestId('process-restart').isChecked(), true)
    assert.equal(await page.getByTestId('process-restart-time').inputValue(), '4')
    await page.getByTestId('process-group').fill('g2')
    await page.getByTestId('process-save').click()
    await page.waitForURL(`${svc.url}/streams`)
    assert.deepEqual(dialogs, [])

    const afterEdit = (await svc.api('GET', `/processes/${created.id}`)).body
    assert.ok(afterEdit, 'the stream keeps its id')
    assert.equal(afterEdit.group, 'g2')
    assert.deepEqual(afterEdit.triggers, before.triggers)
    const channels = (await svc.api('GET', `/triggers/${custom.id}/channels`)).body
    assert.deepEqual(channels.find((c) => c.id === created.id)?.seted, true)
    const list = (await svc.api('GET', '/processes')).body
    assert.equal(list.filter((s) => s.name === 'with triggers').length, 1)
  } finally {
    await page.close()
  }
})

test('values that do not match the profile variables are reset to one empty value each', async () => {
  const pid = await createProfile('in and out', 'ffmpeg -i ${i} -f null ${o}')
  const created = await createStream({
    name: 'one value',
    profile: pid,
    variables_value: { variables_values: [{ desc: 'i', val: 'stored.ts' }] },
  })
  // The service was started without a port range: its settings carry
  // auto_input null, so the toggle explains instead of switching on.
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, `/process/${created.id}`)
    await page.getByTestId('variables').waitFor()
    assert.equal(await page.locator('[data-testid^="variable-"][data-testid$="-value"]').count(), 2)
    assert.equal(await page.getByTestId('variable-0-value').inputValue(), '')
    assert.equal(await page.getByTestId('variable-1-value').inputValue(), '')
    assert.match(await page.getByTestId('variable-0').textContent(), /Input #0/)
    assert.match(await page.getByTestId('variable-1').textContent(), /Output #0/)

    await page.getByTestId('variable-0-auto').click()
    await until(() => dialogs.length === 1, 10_000, 'the alert about automatic ports')
    assert.match(dialogs[0].message, /port range/)
    assert.equal(await page.getByTestId('variable-0-auto').isChecked(), false)
    assert.equal(await page.getByTestId('variable-0-value').inputValue(), '')

    // A stream that does not exist gets no form that could replace it.
    await page.goto(`${svc.url}/process/999999`)
    await page.getByTestId('item-missing').waitFor()
    assert.equal(await editor(page).count(), 0)
  } finally {
    await page.close()
  }
})

test('a save that the service refuses alerts and stays on the page', async () => {
  await createStream({ name: 'taken', profile: 1 })
  const cases = [
    // A second stream of the same name: the service refuses it with 500.
    { name: 'taken', status: 500, message: 'Error: Internal Server Error' },
    // No name: a validation error. Leaving the page would lose the form
    // as if it had been saved, so this is alerted too, with its field's
    // message.
    { name: '', status: 400, message: 'name is required' },
  ]
  for (const c of cases) {
    const { page, dialogs } = await newPage()
    try {
      await svc.open(page, '/process/0')
      await editor(page).waitFor()
      await page.getByTestId('process-name').fill(c.name)
      await page.getByTestId('process-profile').selectOption({ label: 'testcard' })
      await page.getByTestId('process-restart-time').fill('3')
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/processes') && r.request().method() === 'POST')
      await page.getByTestId('process-save').click()
      assert.equal((await reply).status(), c.status, c.message)
      await until(() => dialogs.length === 1, 10_000, 'the alert')
      assert.deepEqual(dialogs, [{ type: 'alert', message: c.message }])
      assert.equal(new URL(page.url()).pathname, '/process/0', c.message)
      assert.equal(await page.getByTestId('process-name').inputValue(), c.name)
      assert.equal(await page.getByTestId('process-restart-time').inputValue(), '3')
    } finally {
      await page.close()
    }
  }
  const list = (await svc.api('GET', '/processes')).body
  assert.equal(list.filter((s) => s.name === 'taken').length, 1)
  assert.equal(list.filter((s) => s.name === '').length, 0)
})

test('the file picker shows a failed listing inside the dialog, and a listing sets the value', async () => {
  const pid = await createProfile('picker', 'ffmpeg -i ${i} -f null -')
  const created = await createStream({ name: 'picks', profile: pid, variables_value: { variables_values: [{ desc: 'i', val: '' }] } })

  // The service's own answer: the file area is switched off.
  const first = await newPage()
  try {
    await svc.open(first.page, `/process/${created.id}`)
    await first.page.getByTestId('variable-0-file').click()
    await first.page.getByTestId('files-switched-off').waitFor()
    assert.match(await first.page.getByTestId('files-switched-off').textContent(), /switched off in Settings/)
    await first.page.getByTestId('files-close').click()
    await first.page.getByTestId('files-modal').waitFor({ state: 'detached' })
  } finally {
    await first.page.close()
  }

  // A listing (this service's file area is off, so the test answers it).
  const listing = {
    '': { path: '/srv', folders: [{ name: 'sub' }], files: [{ name: 'in.ts' }] },
    '/srv/sub': { path: '/srv/sub', folders: [], files: [{ name: 'deep.ts' }] },
  }
  const { page, dialogs } = await newPage({ answers: ['a:b', '   ', 'new.ts'] })
  await page.route((u) => u.pathname === '/api/files', (r) => {
    const p = new URL(r.request().url()).searchParams.get('path') ?? ''
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(listing[p] ?? listing['']) })
  })
  try {
    await svc.open(page, `/process/${created.id}`)
    const value = page.getByTestId('variable-0-value')
    await page.getByTestId('variable-0-file').click()
    await page.getByTestId('files-file').waitFor()
    await page.getByTestId('files-folder').getByRole('button', { name: 'sub' }).click()
    await until(async () => (await page.getByTestId('files-path').textContent()) === '/srv/sub', 10_000, 'the sub-folder')
    await page.getByTestId('files-file').getByRole('button', { name: 'Set' }).click()
    await page.getByTestId('files-modal').waitFor({ state: 'detached' })
    assert.equal(await value.inputValue(), '/srv/sub/deep.ts')

    // New file names: a colon and blanks are refused, then one is taken.
    await page.getByTestId('variable-0-file').click()
    await page.getByTestId('files-new').click()
    await page.getByTestId('files-new').click()
    assert.equal(await page.getByTestId('files-modal').isVisible(), true)
    await page.getByTestId('files-new').click()
    await page.getByTestId('files-modal').waitFor({ state: 'detached' })
    assert.equal(await value.inputValue(), '/srv/new.ts')
    assert.deepEqual(
      dialogs.map((d) => d.type),
      ['prompt', 'alert', 'prompt', 'alert', 'prompt'],
    )
    assert.match(dialogs[1].message, /must not contain/)
    assert.match(dialogs[3].message, /empty/)
  } finally {
    await page.close()
  }
})
