// What an operator is told when a click cannot do what it says, in Debian's
// Chromium against the real service: a refused token after a reconnect
// leads to the login page while an unreachable service keeps the banner;
// a stream saved while the service is away alerts and keeps the form; an
// invalid stored port range is reset on saving with its one alert; an
// unknown server says it is missing; the bulk questions count the streams
// each action will touch.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { launchBrowser, pageWithDialogs, startService, stream, until } from './service.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const newPage = (opts) => pageWithDialogs(browser, opts)

// Counts the push connections a page opens.
function countSockets(page) {
  const seen = { count: 0 }
  page.on('websocket', () => seen.count++)
  return seen
}

test('after a drop, a refused token leads to the login page; an unreachable service keeps the banner', async () => {
  const svc = await startService()
  const { page } = await newPage()
  const sockets = countSockets(page)
  try {
    for (const path of ['/dashboard', '/server']) {
      await svc.open(page, path)
      await page.getByTestId(path === '/server' ? 'servers-page' : 'dashboard').waitFor()
      await until(() => sockets.count >= 1, 15_000, 'the push connection')
      // Away: the banner, and reconnects that keep failing without a login.
      await svc.kill()
      await page.getByTestId('push-lost').waitFor({ timeout: 30_000 })
      const before = sockets.count
      await until(() => sockets.count >= before + 2, 30_000, 'two reconnects')
      assert.equal(new URL(page.url()).pathname, path)
      assert.ok(await page.getByTestId('push-lost').isVisible())
      // Back with the same key: the banner goes.
      await svc.resume()
      await until(async () => (await page.getByTestId('push-lost').count()) === 0, 30_000, 'the banner to go')
      assert.equal(new URL(page.url()).pathname, path)
    }

    // Back with a new signing key: the stored token is refused.
    await svc.kill()
    await page.getByTestId('push-lost').waitFor({ timeout: 30_000 })
    const conf = JSON.parse(readFileSync(svc.configPath, 'utf8'))
    conf.token_signing_key = conf.token_signing_key === 'e'.repeat(64) ? 'd'.repeat(64) : 'e'.repeat(64)
    writeFileSync(svc.configPath, JSON.stringify(conf, null, 2))
    await svc.resume()
    await page.waitForURL(`${svc.url}/login`, { timeout: 30_000 })
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('saving a stream while the service is away alerts and keeps what was typed', async () => {
  const svc = await startService()
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/process/0')
    await page.getByTestId('process-editor').waitFor()
    const name = page.getByTestId('process-name')
    await name.fill('typed while away')
    await svc.kill()
    await page.getByTestId('process-save').click()
    await until(() => dialogs.length === 1, 15_000, 'the alert')
    assert.deepEqual(dialogs, [{ type: 'alert', message: 'The stream was not saved.' }])
    assert.equal(new URL(page.url()).pathname, '/process/0')
    assert.equal(await name.inputValue(), 'typed while away')
    assert.equal(await page.getByTestId('process-save').isDisabled(), false)
  } finally {
    await page.close()
    await svc.resume()
    await svc.stop()
  }
})

test('an invalid stored port range is reset on saving with one alert', async () => {
  const svc = await startService({ auto_input: { started_port: 1000, ended_port: 900, interface_ip: '127.0.0.1' } })
  const { page, dialogs } = await newPage()
  try {
    const loaded = (await svc.api('GET', '/settings')).body.auto_input
    assert.deepEqual([loaded.started_port, loaded.ended_port], [1000, 900])
    await svc.open(page, '/settings')
    await page.getByTestId('settings-page').waitFor()
    // The page shows the defaults it will save.
    await until(async () => (await page.getByTestId('settings-port-min').inputValue()) === '900', 15_000, 'the shown range')
    assert.equal(await page.getByTestId('settings-port-max').inputValue(), '1000')
    await page.getByTestId('settings-save').click()
    await page.waitForURL(`${svc.url}/`)
    assert.deepEqual(dialogs, [
      {
        type: 'alert',
        message: 'Auto input ports were invalid (start: 1000, end: 900). They were reset to start: 900 and end: 1000.',
      },
    ])
    const saved = (await svc.api('GET', '/settings')).body.auto_input
    assert.deepEqual([saved.started_port, saved.ended_port], [900, 1000])
    assert.deepEqual([svc.config().auto_input.started_port, svc.config().auto_input.ended_port], [900, 1000])
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('an unknown server says it is missing instead of an alert and an empty form', async () => {
  const svc = await startService()
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/server/9999')
    const missing = page.getByTestId('item-missing')
    await missing.waitFor()
    assert.equal(await missing.getAttribute('data-state'), 'missing')
    assert.equal(await page.getByTestId('server-editor').count(), 0)
    await page.getByTestId('back-to-list').click()
    await page.waitForURL(`${svc.url}/server`)
    assert.deepEqual(dialogs, [])
  } finally {
    await page.close()
    await svc.stop()
  }
})

test('each bulk question counts the streams its action will touch', async () => {
  const svc = await startService({
    process: [stream(1, 'running', { is_active: true }), stream(2, 'idle one'), stream(3, 'idle two'), stream(4, 'idle three')],
  })
  const { page, dialogs } = await newPage({ answer: () => false })
  const actions = []
  page.on('request', (req) => {
    if (/\/api\/processes\/\d+\/(start|stop)$/.test(new URL(req.url()).pathname)) actions.push(req.url())
  })
  try {
    await svc.open(page, '/streams')
    await page.getByTestId('stream-row').nth(3).waitFor()
    await until(async () => (await page.getByTestId('action-stop').count()) === 1, 15_000, 'the active stream')
    for (const [id, text] of [
      ['bulk-start', 'Start all 3 streams, those of child servers included?'],
      ['bulk-stop', 'Stop all 1 streams, those of child servers included?'],
      ['bulk-restart', 'Restart all 1 streams, those of child servers included?'],
    ]) {
      const n = dialogs.length
      await page.getByTestId(id).click()
      await until(() => dialogs.length === n + 1, 10_000, `the question of ${id}`)
      assert.equal(dialogs[n].message, text)
    }
    await page.waitForTimeout(300)
    assert.deepEqual(actions, [])
  } finally {
    await page.close()
    await svc.stop()
  }
})
