// Drives the settings page in Debian's Chromium against the real service:
// every field changed in the browser and read back from GET /api/settings
// and the configuration file, the port-range rules, Cancel, the API key
// regenerated (the old key refused by the machine API), and Save held back
// until the settings have loaded.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { needs } from './pending.mjs'
import { launchBrowser, startService, until } from './service.mjs'

let svc
let browser

before(async () => {
  svc = await startService({ api_key: 'a'.repeat(64), auto_input: { started_port: 5000, ended_port: 5100, interface_ip: '127.0.0.1' } })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

async function newPage() {
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    await d.accept()
  })
  return { page, dialogs }
}

const view = async () => (await svc.api('GET', '/settings')).body
const machineStatus = async (key) => (await fetch(`${svc.url}/api/v1/processes`, { headers: { Authorization: `Bearer ${key}` } })).status

async function openSettings(page) {
  await svc.open(page, '/settings')
  await page.getByTestId('settings-page').waitFor()
  await until(async () => page.getByTestId('settings-save').isEnabled(), 10_000, 'the loaded settings')
}

test('every field changed in the browser is saved', { skip: needs('settings') }, async () => {
  const before = await view()
  const { page, dialogs } = await newPage()
  try {
    await openSettings(page)
    assert.equal(await page.getByTestId('settings-version').textContent(), before.version)

    // Streams tab.
    await page.getByTestId('settings-port-max').fill('6100')
    await page.getByTestId('settings-port-max').blur()
    await page.getByTestId('settings-port-min').fill('6000')
    await page.getByTestId('settings-port-min').blur()
    await page.getByTestId('settings-interface').fill('0.0.0.0')
    await page.getByTestId('settings-interface').blur()
    await page.getByTestId('settings-start-delay').fill('250')
    await page.getByTestId('settings-restart-limit').fill('7')
    const pidShown = await page.getByTestId('col-switch-pid').isChecked()
    await page.getByTestId('col-switch-pid').setChecked(!pidShown)
    await page.getByTestId('settings-datetime-locale').selectOption('es')
    await page.getByTestId('settings-directory-show').check()
    assert.deepEqual(dialogs.map((d) => d.type), ['confirm'])

    // System tab.
    await page.getByTestId('settings-tab-system').click()
    await page.getByTestId('settings-log-time').selectOption('30')
    await page.getByTestId('settings-main-app').fill('/usr/local/bin/ffmpeg')
    await page.getByTestId('settings-alt-app-add').click()
    await page.getByTestId('settings-alt-app-path').last().fill('/opt/ff/ffmpeg-6')
    await page.getByTestId('settings-backup-enable').check()
    await page.getByTestId('settings-backup-suffix').fill('.bak.json')
    await page.getByTestId('settings-backup-path').fill(svc.dir)
    await page.getByTestId('settings-backup-count').fill('3')
    const key = 'b'.repeat(64)
    await page.getByTestId('settings-api-key').fill(key)

    await page.getByTestId('settings-save').click()
    await page.waitForURL(`${svc.url}/`)
    assert.equal(dialogs.length, 1, 'no alert on a good save')

    const after = await view()
    const file = svc.config()
    assert.deepEqual(
      [after.auto_input.started_port, after.auto_input.ended_port, after.auto_input.interface_ip],
      [6000, 6100, '0.0.0.0'],
    )
    assert.deepEqual([file.auto_input.started_port, file.auto_input.ended_port, file.auto_input.interface_ip], [6000, 6100, '0.0.0.0'])
    assert.deepEqual([after.start_delay, after.restart_limit, file.start_delay, file.restart_limit], [250, 7, 250, 7])
    assert.equal(after.client_interfaces.stream_table.pid, !pidShown)
    assert.equal(file.interfaces.stream_table.pid, !pidShown)
    // The other parts of the preferences are as they were.
    assert.deepEqual(after.client_interfaces.sort_stream_table, before.client_interfaces.sort_stream_table)
    assert.deepEqual(after.client_interfaces.profiles_editor, before.client_interfaces.profiles_editor)
    assert.deepEqual([after.client_interfaces.datetime_locale, file.interfaces.datetime_locale], ['es', 'es'])
    assert.deepEqual([after.directory_show, file.directory_show], [true, true])
    assert.deepEqual([after.log_clear_time, file.log_clear_time], [30, 30])
    assert.deepEqual([after.main_application, file.application], ['/usr/local/bin/ffmpeg', '/usr/local/bin/ffmpeg'])
    assert.deepEqual(after.alternative_applications.map((a) => a.path), ['/opt/ff/ffmpeg-6'])
    assert.ok(after.alternative_applications[0].id > 0, 'the service numbers a new application')
    // The file keeps the list under alternative_applications.apl.
    assert.deepEqual(file.alternative_applications.apl.map((a) => a.path), ['/opt/ff/ffmpeg-6'])
    const backup = { is_enable: true, backup_suffix: '.bak.json', backup_path: svc.dir, num_of_backups: 3 }
    assert.deepEqual(after.config_backup, backup)
    assert.deepEqual(file.config_backup, backup)
    assert.deepEqual([after.api_key, file.api_key], [key, key])
    assert.equal(await machineStatus(key), 200)
    assert.equal(await machineStatus('a'.repeat(64)), 401)
    // The sidebar follows the saved switch.
    await page.getByTestId('sidebar').first().getByText('Files', { exact: true }).waitFor()
  } finally {
    await page.close()
  }
})

test('the port range rules, and Cancel drops the changes', { skip: needs('settings') }, async () => {
  const { page, dialogs } = await newPage()
  try {
    await openSettings(page)
    const min = page.getByTestId('settings-port-min')
    const max = page.getByTestId('settings-port-max')
    const marked = async () => [await min.getAttribute('aria-invalid'), await max.getAttribute('aria-invalid')]
    // Each case: the field, the text typed, both fields after leaving it.
    const cases = [
      { field: 'min', typed: '700', want: ['700', '6100'], note: 'a minimum below the maximum stays' },
      { field: 'max', typed: '0', want: ['700', '1000'], note: 'a maximum of 0 becomes 1000' },
      { field: 'max', typed: '650', want: ['700', '701'], note: 'an end below the start becomes the start plus 1' },
      { field: 'min', typed: '900', want: ['900', '901'], note: 'a minimum at or above the maximum moves the maximum' },
      { field: 'min', typed: '-5', want: ['900', '1000'], note: 'a minimum that is not positive resets both' },
    ]
    // The range starts from the one the test before saved.
    await until(async () => (await min.inputValue()) === '6000', 10_000, 'the loaded range')
    for (const c of cases) {
      const pair = [await min.inputValue(), await max.inputValue()]
      pair[c.field === 'min' ? 0 : 1] = c.typed
      const input = c.field === 'min' ? min : max
      await input.fill(c.typed)
      // While typed and not yet taken, a minimum not below the maximum marks both.
      const bad = String(!(Number(pair[0]) < Number(pair[1])))
      assert.deepEqual(await marked(), [bad, bad], `${c.note} (typed)`)
      await input.blur()
      assert.deepEqual([await min.inputValue(), await max.inputValue()], c.want, c.note)
      assert.deepEqual(await marked(), ['false', 'false'], c.note)
    }
    // An end below the start typed and saved: the saved range is never
    // the refused one.
    await max.fill('800')
    assert.deepEqual(await marked(), ['true', 'true'])
    await page.getByTestId('settings-save').click()
    await page.waitForURL(`${svc.url}/`)
    const saved = (await view()).auto_input
    assert.deepEqual([saved.started_port, saved.ended_port], [900, 901])
    assert.equal(svc.config().auto_input.ended_port, 901)
    assert.deepEqual(dialogs, [])

    // Cancel leaves the stored settings and the page's store as they were.
    await page.getByTestId('sidebar').first().getByText('Settings').click()
    await page.getByTestId('settings-page').waitFor()
    await page.getByTestId('settings-start-delay').fill('999')
    await page.getByTestId('settings-cancel').click()
    await page.waitForURL(`${svc.url}/`)
    assert.equal((await view()).start_delay, 250)
    await page.getByTestId('sidebar').first().getByText('Settings').click()
    await until(async () => (await page.getByTestId('settings-start-delay').inputValue()) === '250', 10_000, 'the stored delay')
  } finally {
    await page.close()
  }
})

test('regenerating the API key shows the new key; the old one is refused', { skip: needs('settings') }, async () => {
  const { page, dialogs } = await newPage()
  try {
    await openSettings(page)
    await page.getByTestId('settings-tab-system').click()
    const field = page.getByTestId('settings-api-key')
    const old = await field.inputValue()
    assert.equal(await machineStatus(old), 200)
    await page.getByTestId('settings-regenerate').click()
    await until(async () => (await field.inputValue()) !== old, 10_000, 'the new key')
    assert.deepEqual(dialogs.map((d) => d.type), ['confirm'], 'asked first')
    const fresh = await field.inputValue()
    assert.match(fresh, /^[0-9a-f]{64}$/)
    assert.equal((await view()).api_key, fresh)
    assert.equal(svc.config().api_key, fresh)
    assert.equal(await machineStatus(old), 401)
    assert.equal(await machineStatus(fresh), 200)
  } finally {
    await page.close()
  }
})

test('Save stays off while the settings have not loaded', { skip: needs('settings') }, async () => {
  const { page } = await newPage()
  let failing = true
  const posts = []
  // The settings cannot be read for a while: the page opens without them.
  await page.route((u) => u.pathname === '/api/settings', async (route) => {
    const method = route.request().method()
    if (method === 'POST') posts.push(route.request().postData())
    if (method === 'GET' && failing) return route.fulfill({ status: 500, contentType: 'text/plain', body: 'busy\n' })
    return route.continue()
  })
  try {
    await svc.open(page, '/settings')
    await page.getByTestId('settings-page').waitFor()
    // Nothing to edit or save: no blank form, and a click posts nothing.
    assert.equal(await page.getByTestId('settings-save').isDisabled(), true)
    assert.equal(await page.getByTestId('settings-streams').count(), 0)
    await page.getByTestId('settings-save').click({ force: true })
    assert.deepEqual(posts, [])
    assert.equal(new URL(page.url()).pathname, '/settings')

    // Once the settings can be read, the next visit loads them.
    failing = false
    await page.getByTestId('sidebar').first().getByText('Status').click()
    await page.waitForURL(`${svc.url}/`)
    await page.getByTestId('sidebar').first().getByText('Settings').click()
    await until(async () => page.getByTestId('settings-save').isEnabled(), 10_000, 'the enabled button')
    await page.getByTestId('settings-tab-system').click()
    assert.equal(await page.getByTestId('settings-api-key').inputValue(), (await view()).api_key)
    assert.deepEqual(posts, [])
  } finally {
    await page.close()
  }
})
