// What an operator meets in Debian's Chromium against the real service when
// things go wrong: a refused start shown as refused, pages that show a lost
// push channel and recover, missing items shown as missing, questions
// before actions that touch many streams or every parent, the file area
// opening inside its working directory, the stream table on a phone, and
// the stream editor's field messages.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, startService, stream, until } from './service.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// A page whose dialogs are recorded and answered by `answer` (accepted
// unless it returns false), with the console errors collected.
async function newPage({ answer = () => true, viewport } = {}) {
  const page = await browser.context.newPage()
  if (viewport) await page.setViewportSize(viewport)
  const dialogs = []
  const errors = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    if (d.type() === 'alert' || answer(d) !== false) await d.accept()
    else await d.dismiss()
  })
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  page.on('pageerror', (e) => errors.push(String(e)))
  return { page, dialogs, errors }
}

const row = (page, name) => page.getByTestId('stream-row').filter({ has: page.getByText(name, { exact: true }) })
const rowState = (page, name) => row(page, name).getByTestId('cell-state').getAttribute('data-state')

test('a profile is deleted only once asked, naming its streams; a start without it is refused and the row stays stopped', async () => {
  const svc = await startService({
    profiles: [
      { id: 1, profile: { name: 'testcard', command: 'ffmpeg -f lavfi -i testsrc -f null -', application: null, variable: null } },
      { id: 2, profile: { name: 'shared', command: 'ffmpeg -f lavfi -i testsrc -f null -', application: null, variable: null } },
    ],
    process: [stream(1, 'alpha', { profile: 2 }), stream(2, 'beta', { profile: 2 }), stream(3, 'gamma')],
  })
  let keep = true
  const { page, dialogs } = await newPage({ answer: () => !keep })
  try {
    await svc.open(page, '/profile/edit/2')
    await page.getByTestId('profile-editor').waitFor()
    await page.getByTestId('profile-delete').click()
    await until(() => dialogs.length === 1, 10_000, 'the question')
    assert.equal(dialogs[0].type, 'confirm')
    assert.equal(dialogs[0].message, 'Do you want to delete this profile? shared\nStreams using it: 2. They will be stopped and left without a profile.')
    // Refused: nothing is deleted.
    assert.ok((await svc.api('GET', '/profiles/2')).body)
    assert.equal(page.url(), `${svc.url}/profile/edit/2`)

    keep = false
    await page.getByTestId('profile-delete').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.equal((await svc.api('GET', '/profiles/2')).body, null)

    // The orphaned stream cannot start: the operator is told why, and the
    // row stays stopped.
    await svc.open(page, '/streams')
    await row(page, 'alpha').waitFor()
    await row(page, 'alpha').getByTestId('action-start').click()
    await until(() => dialogs.length === 3, 10_000, 'the refusal')
    assert.equal(dialogs[1].type, 'confirm')
    assert.equal(dialogs[2].type, 'alert')
    assert.equal(dialogs[2].message, 'alpha: try to start process whithout profile: process [alpha] has no profile')
    const alpha = (await svc.api('GET', '/processes')).body.find((s) => s.name === 'alpha')
    assert.equal(alpha.is_active, false)
    assert.equal(await rowState(page, 'alpha'), 'inactive')
    assert.equal(await row(page, 'alpha').getByTestId('action-start').count(), 1)

    // The same route answers a stream with its profile as before.
    const started = await svc.api('POST', '/processes/3/start')
    assert.equal(started.status, 200)
    assert.deepEqual(started.body, { message: 'process successfully started' })
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('pages that live on pushes show a lost channel, mark their figures stale and recover by themselves', async () => {
  const svc = await startService({ process: [stream(1, 'alpha')] })
  const pages = [
    { path: '/', ready: 'dashboard', stale: 'dashboard' },
    { path: '/streams', ready: 'stream-row', stale: 'stream-table' },
    { path: '/server', ready: 'servers-page', stale: 'servers-table' },
    { path: '/log/1', ready: 'log', stale: null },
  ]
  const opened = []
  try {
    for (const p of pages) {
      const { page } = await newPage()
      const pushes = { frames: 0 }
      page.on('websocket', (ws) => ws.on('framereceived', () => pushes.frames++))
      await svc.open(page, p.path)
      await page.getByTestId(p.ready).first().waitFor()
      // Connected: the first pushes came in.
      await page.waitForTimeout(0)
      assert.equal(await page.getByTestId('push-lost').count(), 0, p.path)
      opened.push({ ...p, page, pushes })
    }
    // Every page's channel is open and has had a push before the service goes.
    for (const p of opened) await until(() => p.page.evaluate(() => document.readyState === 'complete'), 10_000, 'loaded')
    for (const p of opened) await until(() => p.pushes.frames > 0, 30_000, `a push on ${p.path}`)
    await svc.kill()
    for (const p of opened) {
      await p.page.getByTestId('push-lost').waitFor({ timeout: 20_000 })
      assert.match(await p.page.getByTestId('push-lost').textContent(), /Connection to the service lost/, p.path)
      if (p.stale) {
        const marked = p.page.locator(`[data-stale="true"]`)
        await until(async () => (await marked.count()) >= 1, 10_000, `${p.path} marked stale`)
      }
    }
    await svc.resume()
    for (const p of opened) {
      await p.page.getByTestId('push-lost').waitFor({ state: 'detached', timeout: 40_000 })
      assert.equal(await p.page.locator('[data-stale="true"]').count(), 0, p.path)
    }
  } finally {
    for (const p of opened) await p.page.close()
    await svc.stop()
  }
})

test('an item that does not exist is shown as missing with the way back to its list', async () => {
  const svc = await startService()
  const { page } = await newPage()
  try {
    const cases = [
      ['/process/9999', '/streams'],
      ['/profile/edit/9999', '/profile'],
      ['/trigger/9999', '/trigger'],
      ['/report/9999', '/streams'],
      ['/log/9999', '/streams'],
    ]
    for (const [path, back] of cases) {
      await svc.open(page, path)
      const missing = page.getByTestId('item-missing')
      await missing.waitFor({ timeout: 15_000 })
      assert.equal(await missing.getAttribute('data-state'), 'missing', path)
      assert.match(await missing.textContent(), /does not exist/, path)
      assert.equal(await page.getByTestId('back-to-list').getAttribute('href'), back, path)
    }
    await page.getByTestId('back-to-list').click()
    await page.getByTestId('streams-page').waitFor()
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('the stream editor reads a null server list as none and shows the field messages of a refused save', async () => {
  const svc = await startService({ process: [stream(1, 'alpha')] })
  const { page, dialogs, errors } = await newPage()
  try {
    assert.equal((await svc.api('GET', '/servers')).body, null)
    await svc.open(page, '/process/1')
    await page.getByTestId('process-editor').waitFor()
    await until(async () => (await page.getByTestId('process-server').locator('option').count()) >= 1, 10_000, 'the server choice')
    await page.waitForLoadState('networkidle')
    assert.deepEqual(errors.filter((e) => /not a list/.test(e)), [])

    await svc.open(page, '/process/0')
    await page.getByTestId('process-editor').waitFor()
    await page.getByTestId('process-name').fill('')
    await page.getByTestId('process-save').click()
    await until(() => dialogs.length === 1, 10_000, 'the refusal')
    assert.equal(dialogs[0].type, 'alert')
    assert.match(dialogs[0].message, /name is required/)
    assert.match(dialogs[0].message, /profile must be greater than 0/)
    assert.equal((await svc.api('GET', '/processes')).body.length, 1)
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('Start all, Stop all, Restart all and a new API key are asked first; a refusal sends nothing', async () => {
  const svc = await startService({ process: [stream(1, 'alpha'), stream(2, 'beta')] })
  const { page, dialogs } = await newPage({ answer: () => false })
  const actions = []
  page.on('request', (req) => {
    const p = new URL(req.url()).pathname
    if (/\/api\/processes\/\d+\/(start|stop)$/.test(p) || p.includes('regenerate')) actions.push(p)
  })
  try {
    await svc.open(page, '/streams')
    await row(page, 'beta').waitFor()
    for (const [id, text] of [
      ['bulk-start', 'Start all 2 streams, those of child servers included?'],
      // Both are stopped: Stop all and Restart all would touch none.
      ['bulk-stop', 'Stop all 0 streams, those of child servers included?'],
      ['bulk-restart', 'Restart all 0 streams, those of child servers included?'],
    ]) {
      const n = dialogs.length
      await page.getByTestId(id).click()
      await until(() => dialogs.length === n + 1, 10_000, `the question of ${id}`)
      assert.equal(dialogs[n].type, 'confirm')
      assert.equal(dialogs[n].message, text)
    }
    await page.waitForTimeout(500)
    assert.deepEqual(actions, [])
    assert.ok((await svc.api('GET', '/processes')).body.every((s) => !s.is_active))

    const key = svc.config().api_key
    await svc.open(page, '/settings')
    await page.getByTestId('settings-tab-system').click()
    const n = dialogs.length
    await page.getByTestId('settings-regenerate').click()
    await until(() => dialogs.length === n + 1, 10_000, 'the key question')
    assert.match(dialogs[n].message, /new API key\? Every parent server/)
    await page.waitForTimeout(500)
    assert.deepEqual(actions, [])
    assert.equal(svc.config().api_key, key)
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('opening the Streams page ten times with backups on rewrites nothing and rotates no backup', async () => {
  const backups = mkdtempSync(join(tmpdir(), 'ffv-ui-backups-'))
  const svc = await startService({
    process: [stream(1, 'alpha')],
    config_backup: { is_enable: true, backup_suffix: '.back', backup_path: backups, num_of_backups: 3 },
  })
  const { page } = await newPage()
  const posts = []
  page.on('response', (res) => {
    if (new URL(res.url()).pathname === '/api/settings/stream_table') posts.push(res.status())
  })
  try {
    const visit = async () => {
      const n = posts.length
      await svc.open(page, '/streams')
      await row(page, 'alpha').waitFor()
      await until(() => posts.length === n + 1, 10_000, 'the posted preferences')
    }
    // The first visit stores the table's preferences the configuration did
    // not have yet; from then on each visit posts the same.
    await visit()
    const mtime = statSync(svc.configPath).mtimeMs
    const listing = readdirSync(backups).sort()
    for (let i = 0; i < 10; i++) await visit()
    assert.deepEqual(posts, Array(11).fill(200))
    assert.equal(statSync(svc.configPath).mtimeMs, mtime)
    assert.deepEqual(readdirSync(backups).sort(), listing)
  } finally {
    await page.close()
    await svc.stop()
    rmSync(backups, { recursive: true, force: true })
  }
})

test('a first folder outside the working directory opens the working directory, where uploads work', async () => {
  const area = mkdtempSync(join(tmpdir(), 'ffv-ui-data-'))
  mkdirSync(join(area, 'clips'))
  // No "directory": the first folder would be "files" beside the executable.
  const svc = await startService({ directory_show: true, working_directory: area })
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/files')
    await page.getByTestId('files-folder').filter({ hasText: 'clips' }).waitFor({ timeout: 15_000 })
    assert.equal((await page.getByTestId('files-path').textContent()).trim(), area)
    assert.equal(await page.getByTestId('files-error').count(), 0)
    await page.getByTestId('files-upload-input').setInputFiles({ name: 'up.ts', mimeType: 'video/mp2t', buffer: Buffer.from('ts data') })
    await page.getByTestId('files-file').filter({ hasText: 'up.ts' }).waitFor({ timeout: 15_000 })
    assert.equal(statSync(join(area, 'up.ts')).size, 7)
    assert.deepEqual(dialogs, [])
  } finally {
    await page.close()
    await svc.stop()
    rmSync(area, { recursive: true, force: true })
  }
})

test('on a phone a stream row shows its state, name and Start without sideways scrolling', async () => {
  const all = { pid: true, name: true, cpu: true, uptime: true, next_cron: true, profile: true, delete_action: true, copy_action: true }
  const svc = await startService({
    process: [stream(1, 'a stream with a rather long name for a phone'), stream(2, 'beta')],
    client_interfaces: { stream_table: all },
  })
  const { page } = await newPage({ viewport: { width: 390, height: 844 } })
  try {
    await svc.open(page, '/streams')
    const r = row(page, 'beta')
    await r.waitFor()
    const table = page.getByTestId('stream-table')
    const box = await table.evaluate((el) => ({ scroll: el.parentElement.scrollWidth, client: el.parentElement.clientWidth }))
    assert.ok(box.scroll <= box.client, `the table scrolls sideways: ${box.scroll} > ${box.client}`)
    for (const name of ['a stream with a rather long name for a phone', 'beta']) {
      const line = row(page, name)
      for (const part of [line.getByTestId('cell-state'), line.getByTestId('cell-name'), line.getByTestId('action-start')]) {
        const b = await part.boundingBox()
        assert.ok(b && b.x >= 0 && b.x + b.width <= 390, `${name}: a part lies off-screen: ${JSON.stringify(b)}`)
      }
      const height = (await line.boundingBox()).height
      assert.ok(height < 130, `${name}: row ${height} px tall`)
    }
  } finally {
    await page.close()
    await svc.stop()
  }
})
