// Drives the status board ("/" and "/dashboard") in Debian's Chromium
// against the real service and a second real instance as its child: this
// server's card against GET /api/system/metrics and the state push, the
// figure texts, a child's card through down, up and killed, the uptime
// gauge and the up/down log, the stream buttons and their dialog, and the
// hint at "/".
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { formatDuration } from '../../src/lib/format.js'
import { needs } from './pending.mjs'
import { launchBrowser, startService, until } from './service.mjs'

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

const card = (page, id) => page.locator(`[data-testid=server-card][data-server-id="${id}"]`)
const fig = async (c, key) => (await c.getByTestId(`fig-${key}`).textContent()).trim()

// The metrics of every socket_state push the page receives, newest last.
function watchStatePushes(page) {
  const seen = []
  page.on('websocket', (ws) =>
    ws.on('framereceived', ({ payload }) => {
      try {
        const m = JSON.parse(String(payload)).socket_state?.system_metrics
        if (m) seen.push(m)
      } catch {
        // not a push message
      }
    }),
  )
  return seen
}

test("this server's card shows the host's figures and follows the push", { skip: needs('system', 'pushes') }, async () => {
  const page = await browser.context.newPage()
  const pushed = watchStatePushes(page)
  try {
    await svc.open(page, '/dashboard')
    const main = card(page, 0)
    await main.getByTestId('card-name').filter({ hasText: 'Main Server' }).waitFor()
    const res = await svc.api('GET', '/system/metrics')
    assert.equal(res.status, 201)
    const m = res.body
    const gb = (mb) => (mb >= 1024 ? `${(mb / 1024).toFixed(2)} GB` : `${mb} MB`)
    await until(async () => (await main.getAttribute('data-online')) === 'true', 20_000, 'the figures')
    assert.equal(await fig(main, 'cores'), String(m.cpu_core_count))
    assert.ok((await fig(main, 'memory')).endsWith(` / ${gb(m.memory_total)}`))
    assert.ok((await fig(main, 'disk')).endsWith(` / ${gb(m.disk_total)}`))
    assert.equal(await main.getByTestId('card-offline').count(), 0)
    // Within a tick the card shows what the last push carried: CPU use and
    // the load averages as the whole numbers they are.
    await until(async () => pushed.length >= 2, 20_000, 'two state pushes')
    await until(async () => {
      const last = pushed.at(-1)
      return (
        (await fig(main, 'cpu')) === `${last.cpu_usage}%` &&
        (await fig(main, 'load')) === `${last.load_1min}, ${last.load_5min}, ${last.load_15min}` &&
        (await fig(main, 'cores')) === String(last.cpu_core_count)
      )
    }, 20_000, 'the pushed figures')
  } finally {
    await page.close()
  }
})

test('figure texts: sizes in MB and GB, loads as they arrive, durations; the push updates them', async () => {
  const page = await browser.context.newPage()
  // The service's own pushes pass; after each stream-list push comes a
  // state push with the test's host figures, and the service's own state
  // pushes are held back.
  let fake = { cpu_usage: 0, memory_used: 2048, memory_total: 3000, load_1min: 125, load_5min: 50, load_15min: 0, disk_used: 512, disk_total: 1000, uptime_seconds: 90061, uptime_application: 59, cpu_core_count: 4 }
  await page.routeWebSocket(/\/ws\//, (ws) => {
    const server = ws.connectToServer()
    server.onMessage((msg) => {
      const v = JSON.parse(String(msg))
      if (v.socket_state) return
      ws.send(String(msg))
      if (v.dp !== undefined && v.log === null && v.servers_status === null) {
        ws.send(JSON.stringify({ dp: null, socket_state: { status_code: 1, system_metrics: fake }, log: null, servers_status: null }))
      }
    })
  })
  try {
    await svc.open(page, '/')
    const main = card(page, 0)
    await until(async () => (await main.getAttribute('data-online')) === 'true' && (await fig(main, 'cores')) === '4', 20_000, 'the pushed figures')
    assert.equal(await fig(main, 'memory'), '2.00 GB / 2.93 GB')
    assert.equal(await fig(main, 'disk'), '512 MB / 1000 MB')
    assert.equal(await fig(main, 'load'), '125, 50, 0')
    assert.equal(await fig(main, 'cpu'), '0%')
    assert.equal(await fig(main, 'uptime_system'), '1d 1h 1m 1s')
    assert.equal(await fig(main, 'uptime_application'), '59s')
    assert.equal(await main.getByTestId('bar-memory').count(), 1)
    // The next push changes the card without a reload; figures of 0 that
    // count only when set show the placeholder, and their bar goes.
    fake = { ...fake, memory_used: 512, memory_total: 1000, disk_used: 0, uptime_application: 0, cpu_core_count: 2 }
    await until(async () => (await fig(main, 'cores')) === '2', 20_000, 'the next push')
    assert.equal(await fig(main, 'memory'), '512 MB / 1000 MB')
    assert.equal(await fig(main, 'disk'), '—')
    assert.equal(await main.getByTestId('bar-disk').count(), 0)
    assert.equal(await fig(main, 'uptime_application'), '—')
  } finally {
    await page.close()
  }
})

test("a child's card: offline, online when it comes up, offline again when killed", { skip: needs('servers', 'pushes') }, async () => {
  const key = 'c'.repeat(64)
  const child = await startService({ api_key: key })
  const page = await browser.context.newPage()
  let id
  try {
    await child.kill()
    const port = Number(new URL(child.url).port)
    const res = await svc.api('PUT', '/servers/0', { name: 'child one', ip: '127.0.0.1', port, api_key: key })
    assert.equal(res.status, 200, JSON.stringify(res.body))
    id = (await svc.api('GET', '/servers')).body.find((s) => s.name === 'child one').id

    await svc.open(page, '/')
    const c = card(page, id)
    await c.getByTestId('card-name').filter({ hasText: 'child one' }).waitFor({ timeout: 30_000 })
    await c.getByTestId('card-offline').waitFor()
    assert.equal(await fig(c, 'cpu'), '—')
    assert.equal(await fig(c, 'memory'), '—')

    await child.resume()
    await until(async () => (await c.getAttribute('data-online')) === 'true', 30_000, 'the child online')
    assert.equal(await c.getByTestId('card-offline').count(), 0)
    assert.match(await fig(c, 'cores'), /^\d+$/)
    assert.match(await fig(c, 'memory'), / \/ /)

    await child.kill()
    await c.getByTestId('card-offline').waitFor({ timeout: 30_000 })
    assert.equal(await fig(c, 'cpu'), '—')
    assert.equal(await fig(c, 'load'), '—')
  } finally {
    await page.close()
    if (id !== undefined) await svc.api('DELETE', `/servers/${id}`)
    await child.stop()
  }
})

test('the uptime gauge and the up/down log of this server', { skip: needs('system', 'servers') }, async () => {
  const page = await browser.context.newPage()
  try {
    // A second run of the service adds a row to its up/down log.
    await svc.restart()
    const logs = (await svc.api('GET', '/servers/0/logs')).body
    assert.ok(logs.data.length >= 2, JSON.stringify(logs))
    const share = async () => Number.parseInt((await svc.api('GET', '/system/uptime')).body.uptime, 10)
    const before = await share()
    await svc.open(page, '/')
    const main = card(page, 0)
    const gauge = main.getByTestId('uptime-gauge')
    await until(async () => Number(await gauge.getAttribute('data-value')) > 0, 20_000, 'the gauge')
    // The share moves while the page loads: the gauge shows a reading taken
    // between the two of the test.
    const after = await share()
    const shown = Number(await gauge.getAttribute('data-value'))
    assert.ok(shown >= Math.min(before, after) && shown <= Math.max(before, after), `${before} <= ${shown} <= ${after}`)
    await main.getByTestId('card-log').click()
    const modal = page.getByTestId('server-log-modal')
    await modal.getByTestId('server-log-row').first().waitFor()
    const ids = await modal.getByTestId('server-log-row').evaluateAll((rows) => rows.map((r) => Number(r.dataset.id)))
    assert.deepEqual(ids, logs.data.map((r) => r.id))
    // The time alive of a finished run: its end minus its start.
    const first = logs.data.at(-1)
    const alive = (Date.parse(first.downtime) - Date.parse(first.uptime)) / 1000
    const cells = await modal.getByTestId('server-log-row').last().locator('td').allTextContents()
    assert.equal(cells[2].trim(), formatDuration(alive))
    await page.getByTestId('server-log-close').click()
    await modal.waitFor({ state: 'detached' }).catch(() => modal.waitFor({ state: 'hidden' }))
  } finally {
    await page.close()
  }
})

test('a stream button opens its dialog, which starts and stops it', async () => {
  const res = await svc.api('POST', '/processes', {
    name: 'board <b>',
    profile: 1,
    is_active: false,
    restart_time: -1,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
  })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  const list = (await svc.api('GET', '/processes')).body
  const stream = list.find((s) => s.name === 'board <b>')
  const page = await browser.context.newPage()
  try {
    await svc.open(page, '/dashboard')
    const button = card(page, 0).getByTestId('card-stream').filter({ hasText: 'board <b>' })
    await button.waitFor({ timeout: 15_000 })
    assert.equal(await button.getAttribute('data-running'), 'false')
    await button.click()
    const dialog = page.getByTestId('stream-dialog')
    assert.equal(await dialog.getByTestId('stream-dialog-name').textContent(), 'board <b>')
    assert.equal(await dialog.getByTestId('stream-dialog-pid').textContent(), '-')
    assert.equal(await dialog.getByTestId('stream-dialog-log').getAttribute('href'), `/log/${stream.id}`)
    assert.equal(await dialog.getByTestId('stream-dialog-edit').getAttribute('href'), `/process/${stream.id}`)
    await dialog.getByTestId('stream-dialog-start').click()
    // The open dialog follows the stream list.
    await until(async () => /^\d+$/.test(await dialog.getByTestId('stream-dialog-pid').textContent()), 20_000, 'a pid')
    assert.equal((await svc.api('GET', `/processes/${stream.id}`)).body.is_active, true)
    await dialog.getByTestId('stream-dialog-stop').click()
    await dialog.getByTestId('stream-dialog-start').waitFor({ timeout: 20_000 })
    assert.equal((await svc.api('GET', `/processes/${stream.id}`)).body.is_active, false)
    await page.keyboard.press('Escape')
    await until(async () => (await button.getAttribute('data-running')) === 'false', 20_000, 'the red button')
  } finally {
    await page.close()
    await svc.api('DELETE', `/processes/${stream.id}`)
  }
})

test('the hint at "/" links to the board alone and, closed, stays closed', { skip: needs('settings') }, async () => {
  const page = await browser.context.newPage()
  try {
    await svc.open(page, '/')
    const hint = page.getByTestId('dashboard-hint')
    await hint.waitFor()
    assert.equal(await page.getByTestId('dashboard-link').getAttribute('href'), '/dashboard')
    await page.getByTestId('dashboard-hint-close').click()
    await hint.waitFor({ state: 'detached' })
    await until(async () => (await svc.api('GET', '/settings')).body.client_interfaces.dashboard.go_to_dashboard_show === false, 10_000, 'the stored preference')
    assert.equal(svc.config().interfaces.dashboard.go_to_dashboard_show, false)
    await page.reload()
    await page.getByTestId('dashboard').waitFor()
    assert.equal(await hint.count(), 0)
  } finally {
    await page.close()
  }
})
