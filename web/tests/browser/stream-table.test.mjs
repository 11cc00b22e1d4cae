// The stream table at /streams against the real service: sections, groups,
// filters, sorting and column switches with their saved preferences, the
// single and bulk stream actions with a real ffmpeg, and the add dialog.
// Most tests answer the settings routes themselves to start from chosen
// preferences, and the server list (which the service lacks) where they
// need one.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { ffmpegCommand, launchBrowser, startService, stream, until } from './service.mjs'

const ALL_COLUMNS = {
  pid: true,
  name: true,
  cpu: true,
  uptime: true,
  next_cron: true,
  profile: true,
  delete_action: true,
  copy_action: true,
}

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// A page with the settings view (and optionally a server list) answered
// here; the posted table preferences are recorded in `posted`.
async function openTable(svc, { settings = {}, servers = null } = {}) {
  const page = await browser.context.newPage()
  const posted = []
  await page.route(
    (url) => url.pathname === '/api/settings',
    (route) =>
      route.fulfill({
        status: 201,
        contentType: 'application/json',
        body: JSON.stringify({ version: 'test', start_delay: 0, ...settings }),
      }),
  )
  await page.route(
    (url) => url.pathname === '/api/settings/stream_table',
    (route) => {
      posted.push(route.request().postDataJSON())
      return route.fulfill({ status: 200, body: '' })
    },
  )
  if (servers) {
    await page.route(
      (url) => url.pathname === '/api/servers',
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(servers) }),
    )
  }
  await svc.open(page, '/streams')
  await page.getByTestId('stream-table').waitFor()
  return { page, posted }
}

const rowNames = (page, sectionId) =>
  page.getByTestId(`section-${sectionId}`).getByTestId('cell-name').allTextContents()

const row = (page, name) => page.getByTestId('stream-row').filter({ has: page.getByText(name, { exact: true }) })

test('sections, groups and filters; an unknown server puts a stream in Unset', async () => {
  const svc = await startService({
    process: [
      stream(1, 'cam-alpha', { group: 'cams' }),
      stream(2, 'cam-beta', { group: 'cams' }),
      stream(3, 'studio'),
      stream(4, 'lost', { server_id: 42 }),
      stream(5, 'edge-cam', { server_id: 5 }),
    ],
  })
  try {
    const direct = await svc.api('POST', '/processes', {
      ...stream(0, 'direct-one'),
      id: undefined,
      profile: 0,
      is_direct_profile: true,
      direct_command: ffmpegCommand(),
    })
    assert.equal(direct.status, 201)
    const servers = [{ id: 5, name: 'edge', ip: '10.0.0.5', port: 8080, api_key: '', status_code: 'Offline', system_metrics: null }]
    const { page } = await openTable(svc, { settings: { client_interfaces: { stream_table: ALL_COLUMNS } }, servers })
    await row(page, 'cam-alpha').waitFor()

    // Local, Unset, then the servers; Local has no header row.
    const sections = await page.locator('tbody[data-testid^="section-"]').evaluateAll((els) => els.map((e) => e.dataset.testid))
    assert.deepEqual(sections, ['section-0', 'section--1', 'section-5'])
    assert.equal(await page.getByTestId('section-0').getByTestId('section-header').count(), 0)
    assert.equal(await page.getByTestId('section--1').getByTestId('section-name').textContent(), 'Unset')

    // The empty group first, then the named groups with a header row.
    assert.deepEqual(await rowNames(page, 0), ['studio', 'direct-one', 'cam-alpha', 'cam-beta'])
    assert.deepEqual(await page.getByTestId('section-0').getByTestId('group-header').allTextContents(), ['cams'])

    // Only the direct-command stream carries the icon.
    assert.equal(await page.getByTestId('direct-icon').count(), 1)
    assert.equal(await row(page, 'direct-one').getByTestId('direct-icon').count(), 1)

    // A server id that no section has: not configured, a note instead of Start.
    const lost = row(page, 'lost')
    assert.equal(await lost.getAttribute('data-section'), '-1')
    assert.equal(await lost.getByTestId('cell-state').getAttribute('data-state'), 'unset')
    assert.equal(await lost.getByTestId('cell-state').textContent(), 'Not configured')
    assert.equal(await lost.getByTestId('server-note').textContent(), 'Set a server for this stream')
    assert.equal(await lost.getByTestId('action-start').count(), 0)
    assert.equal(await lost.getByTestId('cell-cpu').textContent(), '-')

    // An offline server: its badge, and a button that reads unknown.
    const edge = page.getByTestId('section-5')
    assert.equal(await edge.getByTestId('section-name').textContent(), 'edge')
    assert.equal(await edge.getByTestId('server-state').textContent(), 'Offline')
    assert.match(await edge.getByTestId('server-state').getAttribute('class'), /bg-red-600/)
    assert.equal((await row(page, 'edge-cam').getByTestId('action-unknown').textContent()).trim(), 'Unknown')

    // A local inactive stream: not active, "-" for PID, Start, profile link coloured by id.
    const studio = row(page, 'studio')
    assert.equal(await studio.getByTestId('cell-state').getAttribute('data-state'), 'inactive')
    assert.equal(await studio.getByTestId('cell-pid').textContent(), '-')
    assert.equal((await studio.getByTestId('action-start').textContent()).trim(), 'Start')
    const profile = studio.getByTestId('cell-profile')
    assert.equal(await profile.textContent(), 'testcard')
    assert.equal(await profile.getAttribute('href'), '/profile/edit/1')
    assert.match(await profile.getAttribute('class'), /text-orange-600/)
    assert.equal(await studio.getByTestId('link-edit').getAttribute('href'), '/process/3')
    assert.equal(await studio.getByTestId('link-log').getAttribute('href'), '/log/3')

    // The name filter ignores case and applies in every section.
    await page.getByTestId('name-filter').fill('CAM')
    await until(async () => (await page.getByTestId('stream-row').count()) === 3, 10_000, 'the name filter')
    assert.deepEqual(await rowNames(page, 0), ['cam-alpha', 'cam-beta'])
    assert.deepEqual(await rowNames(page, 5), ['edge-cam'])
    await page.getByTestId('name-filter').fill('')

    // The group filter keeps only that group; the Unset header stays.
    assert.deepEqual(await page.getByTestId('group-filter').locator('option').allTextContents(), ['All groups', 'cams'])
    await page.getByTestId('group-filter').selectOption('cams')
    await until(async () => (await page.getByTestId('stream-row').count()) === 2, 10_000, 'the group filter')
    assert.deepEqual(await rowNames(page, 0), ['cam-alpha', 'cam-beta'])
    assert.equal(await page.getByTestId('section--1').getByTestId('section-header').count(), 1)
    await page.close()
  } finally {
    await svc.stop()
  }
})

test('a sort cycle and the column switches post the preferences each time', async () => {
  const svc = await startService({
    process: [stream(1, 'b-cam', { group: 'g' }), stream(2, 'A-cam', { group: 'g' }), stream(3, 'c-cam', { group: 'g' })],
  })
  try {
    const { page, posted } = await openTable(svc, {
      settings: {
        client_interfaces: { stream_table: { pid: true, name: true, gpu: false }, sort_stream_table: { pid: 'asc' } },
      },
    })
    await row(page, 'c-cam').waitFor()

    // The copy of the stored preferences on opening is posted too.
    await until(() => posted.length >= 1, 10_000, 'the first post')
    assert.deepEqual(posted[0], {
      stream_table: { ...Object.fromEntries(Object.keys(ALL_COLUMNS).map((k) => [k, false])), pid: true, name: true, gpu: false },
      sort_stream_table: {
        pid: 'asc', name: 'none', cpu: 'none', uptime: 'none', next_cron: 'none', profile_id: 'none', delete_action: 'none', copy_action: 'none',
      },
    })
    const headers = async () => page.locator('thead [data-testid^="sort-"]').evaluateAll((els) => els.map((e) => e.dataset.testid))
    assert.deepEqual(await headers(), ['sort-pid', 'sort-name'])
    assert.equal(await page.getByTestId('sort-pid').getAttribute('data-order'), 'asc')

    // Name: asc, desc, none; choosing an order on it resets PID.
    const steps = [
      ['asc', ['A-cam', 'b-cam', 'c-cam']],
      ['desc', ['c-cam', 'b-cam', 'A-cam']],
      ['none', ['b-cam', 'A-cam', 'c-cam']],
    ]
    for (const [order, names] of steps) {
      const before = posted.length
      await page.getByTestId('sort-name').click()
      await until(async () => (await page.getByTestId('sort-name').getAttribute('data-order')) === order, 10_000, `name ${order}`)
      await until(async () => JSON.stringify(await rowNames(page, 0)) === JSON.stringify(names), 10_000, `rows ${order}`)
      await until(() => posted.length === before + 1, 10_000, 'one post per change')
      const sorted = Object.entries(posted.at(-1).sort_stream_table).filter(([, v]) => v !== 'none')
      assert.deepEqual(sorted, order === 'none' ? [] : [['name', order]])
      assert.equal(await page.getByTestId('sort-pid').getAttribute('data-order'), 'none')
    }

    // Switching CPU on shows its column; switching the name off hides it.
    await page.getByTestId('columns-toggle').click()
    let before = posted.length
    await page.getByTestId('col-switch-cpu').check()
    await page.getByTestId('sort-cpu').waitFor()
    await until(() => posted.length === before + 1, 10_000, 'the cpu switch post')
    assert.equal(posted.at(-1).stream_table.cpu, true)
    assert.equal(posted.at(-1).stream_table.gpu, false)
    assert.equal(await row(page, 'c-cam').getByTestId('cell-cpu').textContent(), '-')

    before = posted.length
    await page.getByTestId('col-switch-name').uncheck()
    await until(async () => (await page.getByTestId('cell-name').count()) === 0, 10_000, 'the name column to go')
    await until(() => posted.length === before + 1, 10_000, 'the name switch post')
    assert.equal(posted.at(-1).stream_table.name, false)
    assert.deepEqual(await headers(), ['sort-pid', 'sort-cpu'])
    await page.close()
  } finally {
    await svc.stop()
  }
})

test("a fresh install shows the default columns from the service's settings and keeps a switch", async () => {
  const svc = await startService({ process: [stream(1, 'cam-one')] })
  try {
    const headers = async (page) =>
      page.locator('thead [data-testid^="sort-"]').evaluateAll((els) => els.map((e) => e.dataset.testid))
    let page = await browser.context.newPage()
    await svc.open(page, '/streams')
    await row(page, 'cam-one').waitFor()
    await until(async () => (await headers(page)).length === 6, 10_000, 'the default columns')
    assert.deepEqual(await headers(page), ['sort-pid', 'sort-name', 'sort-profile_id', 'sort-cpu', 'sort-uptime', 'sort-next_cron'])
    assert.equal(await page.getByTestId('sort-name').getAttribute('data-order'), 'asc')

    // Switching a column off reaches the service's file and outlives a reload.
    await page.getByTestId('columns-toggle').click()
    await page.getByTestId('col-switch-cpu').uncheck()
    await until(() => svc.config().interfaces.stream_table.cpu === false, 10_000, 'the saved switch')
    await page.close()
    page = await browser.context.newPage()
    await svc.open(page, '/streams')
    await row(page, 'cam-one').waitFor()
    await until(async () => (await headers(page)).length === 5, 10_000, 'the kept switch')
    assert.equal((await headers(page)).includes('sort-cpu'), false)
    await page.close()
  } finally {
    await svc.stop()
  }
})

test('Start and Stop change the badge and show a PID; copy and delete ask first', async () => {
  const svc = await startService({ process: [stream(1, 'studio'), stream(2, 'spare')] })
  try {
    const { page } = await openTable(svc, { settings: { client_interfaces: { stream_table: ALL_COLUMNS } } })
    const studio = row(page, 'studio')
    await studio.getByTestId('action-start').click()
    await until(async () => (await studio.getByTestId('cell-state').getAttribute('data-state')) === 'active', 20_000, 'active badge')
    await until(async () => /^\d+$/.test(await studio.getByTestId('cell-pid').textContent()), 20_000, 'a PID')
    const pid = Number(await studio.getByTestId('cell-pid').textContent())
    assert.ok(pid > 0)
    await until(async () => /^\d+:\d\d:\d\d$/.test(await studio.getByTestId('cell-uptime').textContent()), 20_000, 'uptime')
    await studio.getByTestId('action-stop').waitFor()

    await studio.getByTestId('action-stop').click()
    await until(async () => (await studio.getByTestId('cell-state').getAttribute('data-state')) === 'inactive', 20_000, 'inactive badge')
    await until(async () => (await studio.getByTestId('cell-pid').textContent()) === '-', 20_000, 'no PID')
    await studio.getByTestId('action-start').waitFor()

    // Copy: a refused question sends nothing; an accepted one adds the copy.
    const questions = []
    let answer = false
    page.on('dialog', (d) => {
      questions.push(d.message())
      return answer ? d.accept() : d.dismiss()
    })
    const spare = row(page, 'spare')
    await spare.getByTestId('link-copy').click()
    await until(() => questions.length === 1, 10_000, 'the copy question')
    assert.match(questions[0], /spare$/)
    answer = true
    await spare.getByTestId('link-copy').click()
    const copy = page.getByTestId('stream-row').filter({ hasText: /spare #/ })
    await copy.waitFor({ timeout: 15_000 })
    assert.equal(questions.length, 2)
    assert.equal((await svc.api('GET', '/processes')).body.length, 3)

    // Delete the copy: the question ends with its name and the row goes.
    const copyName = await copy.getByTestId('cell-name').textContent()
    await copy.getByTestId('link-delete').click()
    await until(async () => (await page.getByTestId('stream-row').count()) === 2, 15_000, 'the row to go')
    assert.ok(questions[2].endsWith(copyName), questions[2])
    assert.deepEqual((await svc.api('GET', '/processes')).body.map((p) => p.name), ['studio', 'spare'])
    await page.close()
  } finally {
    await svc.stop()
  }
})

// The start and stop requests of the page with the browser's own timing:
// when each went out and when its answer began (the page goes on from
// there).
function recordActions(page) {
  const seen = []
  const isAction = (req) => /\/api\/processes\/\d+\/(start|stop)$/.test(new URL(req.url()).pathname)
  page.on('request', (req) => {
    if (isAction(req)) seen.push({ req, what: new URL(req.url()).pathname.replace('/api/processes/', ''), seenAt: Date.now(), done: false })
  })
  page.on('requestfinished', (req) => {
    const e = seen.find((s) => s.req === req)
    if (!e) return
    const timing = req.timing()
    e.sent = timing.startTime
    e.answered = timing.startTime + timing.responseStart
    e.done = true
  })
  return seen
}

// Each request goes out after the previous one was answered.
function assertOneAtATime(list) {
  for (let i = 1; i < list.length; i++) {
    assert.ok(list[i].sent >= list[i - 1].answered, `request ${list[i].what} overlapped ${list[i - 1].what}`)
  }
}

test('Start all, Restart all and Stop all send one request at a time with start_delay between', async () => {
  const DELAY = 1000
  const svc = await startService({ process: [stream(1, 'one'), stream(2, 'two'), stream(3, 'three')] })
  try {
    const { page } = await openTable(svc, { settings: { start_delay: DELAY, client_interfaces: { stream_table: ALL_COLUMNS } } })
    await row(page, 'three').waitFor()
    const questions = []
    page.on('dialog', (d) => {
      questions.push(d.message())
      return d.accept()
    })
    const seen = recordActions(page)
    const badges = () => page.getByTestId('cell-state').evaluateAll((els) => els.map((e) => e.dataset.state))

    const pressed = Date.now()
    await page.getByTestId('bulk-start').click()
    await until(() => seen.length === 3 && seen.every((s) => s.done), 20_000, 'three starts')
    assert.deepEqual(seen.map((s) => s.what), ['1/start', '2/start', '3/start'])
    assert.ok(seen[0].seenAt - pressed >= DELAY - 100, `first start after ${seen[0].seenAt - pressed} ms`)
    for (let i = 1; i < 3; i++) {
      const gap = seen[i].sent - seen[i - 1].answered
      assert.ok(gap >= DELAY - 100 && gap < DELAY + 5000, `gap ${gap} ms`)
    }
    assertOneAtATime(seen)
    await until(async () => (await badges()).every((b) => b === 'active'), 30_000, 'all active')

    seen.length = 0
    await page.getByTestId('bulk-restart').click()
    await until(() => seen.length === 6 && seen.every((s) => s.done), 30_000, 'three restarts')
    assert.deepEqual(seen.map((s) => s.what), ['1/stop', '1/start', '2/stop', '2/start', '3/stop', '3/start'])
    assertOneAtATime(seen)
    for (let i = 0; i < 6; i += 2) {
      const gap = seen[i + 1].sent - seen[i].answered
      assert.ok(gap >= DELAY - 100 && gap < DELAY + 5000, `stop-start gap ${gap} ms`)
    }
    await until(async () => (await badges()).every((b) => b === 'active'), 30_000, 'all active again')

    seen.length = 0
    await page.getByTestId('bulk-stop').click()
    await until(() => seen.length === 3 && seen.every((s) => s.done), 20_000, 'three stops')
    assert.deepEqual(seen.map((s) => s.what), ['1/stop', '2/stop', '3/stop'])
    assertOneAtATime(seen)
    assert.deepEqual(questions, [
      'Start all 3 streams, those of child servers included?',
      'Restart all 3 streams, those of child servers included?',
      'Stop all 3 streams, those of child servers included?',
    ])
    await until(async () => (await badges()).every((b) => b === 'inactive'), 30_000, 'all inactive')
    await page.close()
  } finally {
    await svc.stop()
  }
})

test('the add dialog leads to a new stream from a profile or a direct command, or cancels', async () => {
  const svc = await startService()
  try {
    const { page } = await openTable(svc)
    const dialog = page.getByTestId('add-dialog')
    await page.getByTestId('add-stream').click()
    await dialog.waitFor()
    await page.getByTestId('add-cancel').click()
    await dialog.waitFor({ state: 'hidden' })

    await page.getByTestId('add-stream').click()
    await page.getByTestId('add-from-profile').click()
    await page.waitForURL(`${svc.url}/process/0`)

    await page.goto(`${svc.url}/streams`)
    await page.getByTestId('add-stream').click()
    await page.getByTestId('add-direct').click()
    await page.waitForURL(`${svc.url}/process/0?direct=1`)
    await page.close()
  } finally {
    await svc.stop()
  }
})
