// The stream log and report pages against the real service with real
// ffmpeg streams: live lines over the push channel, output shown as text,
// the log query's time window, runs and their reports, the clipboard text,
// clearing the log, and the push channel coming back after a service restart.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { FFMPEG_TAG, ffmpegCommand, launchBrowser, startService, until } from './service.mjs'

const XSS = '<img src=x onerror=window.__pwned=1>'

let svc
let browser

before(async () => {
  svc = await startService({
    profiles: [
      { id: 1, profile: { name: 'testcard', command: ffmpegCommand(), application: null, variable: null } },
      {
        id: 2,
        profile: {
          name: 'markup',
          command:
            'ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=5 -t 600 ' +
            `-metadata title=${FFMPEG_TAG} -metadata "comment=${XSS}" -f null -`,
          application: null,
          variable: null,
        },
      },
    ],
  })
  browser = await launchBrowser()
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.url })
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

async function createStream(name, profile = 1, active = false) {
  const res = await svc.api('POST', '/processes', {
    name, group: '', profile, is_active: active, restart_time: -1, server_id: 0,
  })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return res.body.id
}

async function events(id) {
  const res = await svc.api('GET', `/processes/${id}/stream_events`)
  return res.body ?? []
}

// Starts and stops the stream `runs` times, each time waiting for its events.
async function runAndStop(id, runs) {
  for (let i = 1; i <= runs; i++) {
    assert.equal((await svc.api('POST', `/processes/${id}/start`)).status, 200)
    await until(async () => (await events(id)).filter((e) => e.event === 1).length === i, 20_000, `start ${i}`)
    // Let the run write some output before it is stopped.
    await until(async () => {
      const r = await svc.api('POST', `/processes/${id}/log/5`, {})
      return (r.body ?? []).filter((l) => l.message.startsWith('frame=')).length >= i
    }, 30_000, `output of run ${i}`)
    assert.equal((await svc.api('POST', `/processes/${id}/stop`)).status, 200)
    await until(async () => (await events(id)).filter((e) => e.event === 2).length === i, 20_000, `end ${i}`)
  }
}

const topLine = (page) => page.getByTestId('log-line').first().textContent({ timeout: 100 }).catch(() => null)

// The time a shown line carries ("03/14/2025, 08:55:01 PM: ..."), as
// seconds that keep the lines' order, or null for a line without one.
function shownTime(line) {
  const m = /^(\d\d)\/(\d\d)\/(\d{4}), (\d\d):(\d\d):(\d\d) ([AP])M: /.exec(line ?? '')
  if (!m) return null
  const [, month, day, year, hour, minute, second, half] = m
  const h = (Number(hour) % 12) + (half === 'P' ? 12 : 0)
  return Date.UTC(Number(year), Number(month) - 1, Number(day), h, Number(minute), Number(second)) / 1000
}

// The frame count of an ffmpeg progress line, or null.
function frameOf(line) {
  const m = /: frame=\s*(\d+) /.exec(line ?? '')
  return m ? Number(m[1]) : null
}

// Waits until the top line has changed `times` times, one after another:
// lines keep arriving over the push channel, each new top line no older
// than the one it replaced. A busy machine may hold ffmpeg's next status
// line back for seconds, so each change has `eachMs` to come. Returns the
// top lines seen, the first one (possibly null) included.
async function topLineKeepsChanging(page, times, eachMs = 20_000) {
  const seen = [await topLine(page)]
  for (let i = 0; i < times; i++) {
    const last = seen.at(-1)
    const now = await until(async () => {
      const now = await topLine(page)
      return now !== null && now !== last ? now : null
    }, eachMs, `top line change ${i + 1} (was ${last})`)
    if (last !== null) {
      assert.notEqual(shownTime(now), null, now)
      assert.ok(shownTime(now) >= shownTime(last), `${now} came after ${last}`)
    }
    seen.push(now)
  }
  return seen
}

test('pushed lines appear at the top and output is shown as text', async () => {
  const id = await createStream('live <b>', 2)
  const page = await browser.context.newPage()
  try {
    await svc.open(page, `/log/${id}`)
    await page.getByTestId('log-title').filter({ hasText: 'live <b>' }).waitFor()
    await page.getByTestId('log-never-run').waitFor()
    assert.equal(await page.getByTestId('log-line').count(), 0)

    assert.equal((await svc.api('POST', `/processes/${id}/start`)).status, 200)
    // Every line is still only in the push batch when it shows: the store
    // writes every 5 s, and the page reads the store only on opening.
    await page.getByTestId('log-line').filter({ hasText: 'Process started: ffmpeg' }).waitFor({ timeout: 30_000 })
    const seen = await topLineKeepsChanging(page, 3)
    assert.match(seen.at(-1), /: frame=/)
    // One run's progress lines come in the order ffmpeg printed them.
    const frames = seen.map(frameOf).filter((f) => f !== null)
    assert.deepEqual(frames, [...frames].sort((a, b) => a - b), seen.join('\n'))

    const markup = page.getByTestId('log-line').filter({ hasText: XSS })
    await markup.first().waitFor({ timeout: 30_000 })
    assert.match(await markup.first().textContent(), /comment\s+: <img src=x onerror=window.__pwned=1>/)
    assert.equal(await page.getByTestId('log-lines').locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)

    // A shown line is its formatted time, ": " and the message.
    assert.match(await page.getByTestId('log-line').last().textContent(), /^\d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d [AP]M: Process started: ffmpeg/)
  } finally {
    await page.close()
    await svc.api('POST', `/processes/${id}/stop`)
  }
})

test('the time filter sends its bounds and the clear button sends nulls', async () => {
  const id = await createStream('filtered')
  await runAndStop(id, 1)
  const page = await browser.context.newPage()
  const bodies = []
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().endsWith(`/api/processes/${id}/log/1000`)) bodies.push(JSON.parse(req.postData()))
  })
  const day = (offset) => new Date(Date.now() + offset * 86400_000).toISOString().slice(0, 10)
  const lastBody = () => bodies.at(-1)
  const waitBody = (want, what) =>
    until(() => JSON.stringify(lastBody()) === JSON.stringify(want), 10_000, `${what}: ${JSON.stringify(want)}, last ${JSON.stringify(lastBody())}`)
  try {
    await svc.open(page, `/log/${id}`)
    await page.getByTestId('log-line').first().waitFor()
    await waitBody({ filter: '', from: `${day(-2)}T00:00:00Z`, to: `${day(2)}T00:00:00Z` }, 'opening')

    assert.equal(await page.getByTestId('log-time-filter').count(), 0)
    await page.getByTestId('log-show-filters').click()
    await page.getByTestId('log-from-hour').fill('5')
    await page.getByTestId('log-from-minute').fill('7')
    await waitBody({ filter: '', from: `${day(-2)}T05:07:00Z`, to: `${day(2)}T00:00:00Z` }, 'hour and minute')

    // 60 minutes carry into the hour; -1 hours borrow a day.
    await page.getByTestId('log-from-minute').fill('60')
    await waitBody({ filter: '', from: `${day(-2)}T06:00:00Z`, to: `${day(2)}T00:00:00Z` }, 'minute wrap')
    assert.equal(await page.getByTestId('log-from-minute').inputValue(), '0')
    await page.getByTestId('log-to-hour').fill('-1')
    await waitBody({ filter: '', from: `${day(-2)}T06:00:00Z`, to: `${day(1)}T23:00:00Z` }, 'hour wrap')
    assert.equal(await page.getByTestId('log-to-date').inputValue(), day(1))
    assert.equal(await page.getByTestId('log-to-hour').inputValue(), '23')

    // The service matches the text without regard to case; the page keeps
    // only lines with the exact text.
    await page.getByTestId('log-filter').fill('FRAME=')
    await waitBody({ filter: 'FRAME=', from: `${day(-2)}T06:00:00Z`, to: `${day(1)}T23:00:00Z` }, 'text filter')
    await until(async () => (await page.getByTestId('log-line').count()) === 0, 10_000, 'no line with FRAME=')
    await page.getByTestId('log-filter').fill('frame=')
    await page.getByTestId('log-line').first().waitFor()
    for (const text of await page.getByTestId('log-line').allTextContents()) assert.match(text, /frame=/)

    await page.getByTestId('log-clear-filters').click()
    await waitBody({ filter: 'frame=', from: null, to: null }, 'cleared time filter')
    await page.getByTestId('log-filter-clear').click()
    await waitBody({ filter: '', from: null, to: null }, 'cleared text')
    await page.getByTestId('log-line').filter({ hasText: 'Process started' }).waitFor()

    // One empty field leaves that bound out.
    await page.getByTestId('log-from-date').fill(day(0))
    await page.getByTestId('log-from-hour').fill('1')
    await waitBody({ filter: '', from: null, to: null }, 'minute still empty')
    await page.getByTestId('log-from-minute').fill('2')
    await waitBody({ filter: '', from: `${day(0)}T01:02:00Z`, to: null }, 'from alone')
  } finally {
    await page.close()
  }
})

test('runs link to their reports, and a report copies as text', async () => {
  const id = await createStream('runs & reports')
  await runAndStop(id, 3)
  const ends = (await events(id)).filter((e) => e.event === 2)
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', (d) => {
    dialogs.push(d.message())
    d.accept()
  })
  try {
    await svc.open(page, `/log/${id}`)
    await page.getByTestId('log-run').first().waitFor()
    assert.equal(await page.getByTestId('log-stat-1').getByTestId('log-stat-count').textContent(), '3')
    assert.equal(await page.getByTestId('log-stat-30').getByTestId('log-stat-count').textContent(), '3')
    assert.match(await page.getByTestId('log-stat-7').getByTestId('log-stat-since').textContent(), /^since \d\d\/\d\d\/\d{4}, /)

    // The last two runs, then all three.
    const hrefs = () => page.getByTestId('log-run-report').evaluateAll((as) => as.map((a) => a.getAttribute('href')))
    assert.deepEqual(await hrefs(), ends.slice(1).map((e) => `/report/${e.id}`))
    assert.equal(await page.getByTestId('log-run').first().getByTestId('log-run-down').textContent() !== '-', true)
    await page.getByTestId('log-show-more').click()
    await until(async () => (await page.getByTestId('log-run').count()) === 3, 15_000, 'all runs')
    assert.deepEqual(await hrefs(), ends.map((e) => `/report/${e.id}`))
    assert.equal(await page.getByTestId('log-show-more').count(), 0)
    assert.equal(await page.getByTestId('log-run').first().getByTestId('log-run-down').textContent(), '-')
    assert.match(await page.getByTestId('log-run').first().getByTestId('log-run-up').textContent(), /^(\d+m )?\d+(\.\d\d)?s$/)

    await page.getByTestId('log-run-report').last().click()
    await page.waitForURL(`${svc.url}/report/${ends[2].id}`)
    const report = (await svc.api('GET', `/processes/${ends[2].id}/reports`)).body
    assert.ok(report.lines.length > 0)
    await page.getByTestId('report-line').first().waitFor()
    assert.equal(await page.getByTestId('report-name').textContent(), 'runs & reports')
    assert.equal(await page.getByTestId('report-id').textContent(), String(report.id))
    assert.equal(await page.getByTestId('report-line').count(), report.lines.length)
    assert.deepEqual(await page.getByTestId('report-line-id').allTextContents(), report.lines.map((l) => String(l.id)))
    assert.deepEqual(await page.getByTestId('report-line-message').allTextContents(), report.lines.map((l) => l.message))

    const from = await page.getByTestId('report-from').textContent()
    const to = await page.getByTestId('report-to').textContent()
    assert.match(from, /^\d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d [AP]M$/)
    await page.getByTestId('report-copy').click()
    await until(() => dialogs.length === 1, 15_000, 'the alert')
    assert.equal(dialogs[0], 'The report was copied to the clipboard.')
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const want = [
      'Stream: runs & reports',
      `Report id: ${report.id}`,
      `From: ${from}`,
      `To: ${to}`,
      '',
      ...report.lines.map((l) => `${l.id} - ${l.message.replace(/\r\n|\r|\n/g, ' ')}`),
    ].join('\n')
    assert.equal(copied, want)
  } finally {
    await page.close()
  }
})

test('clearing the log asks first and then deletes the stored lines', async () => {
  const id = await createStream('to clear')
  const page = await browser.context.newPage()
  const deletes = []
  page.on('request', (req) => {
    if (req.method() === 'DELETE') deletes.push(new URL(req.url()).pathname)
  })
  let answer = false
  page.on('dialog', (d) => (answer ? d.accept() : d.dismiss()))
  try {
    // The page follows the whole run, so once the run's end line is shown
    // no further line of the stream can come in by push.
    await svc.open(page, `/log/${id}`)
    await page.getByTestId('log-never-run').waitFor()
    await runAndStop(id, 1)
    const endLine = (await svc.api('POST', `/processes/${id}/log/1`, {})).body[0]
    assert.equal(endLine.event, 0)
    await page.getByTestId('log-line').filter({ hasText: endLine.message }).first().waitFor({ timeout: 30_000 })
    const before = await page.getByTestId('log-line').count()

    // Dismissed: the lines stay, and nothing is sent (only the accepted
    // click below sends its one DELETE).
    await page.getByTestId('log-clear').click()
    await page.evaluate(() => 0)
    assert.equal(await page.getByTestId('log-line').count(), before)

    answer = true
    await page.getByTestId('log-clear').click()
    await until(async () => (await page.getByTestId('log-line').count()) === 0, 10_000, 'lines emptied')
    assert.deepEqual(deletes, [`/api/processes/${id}/log`])
    assert.equal((await svc.api('POST', `/processes/${id}/log/1000`, {})).body, null)
    // Stream events and reports are not touched.
    assert.equal((await events(id)).length, 2)
  } finally {
    await page.close()
  }
})

test('after a service restart the page gets pushed lines again without a reload', async () => {
  const id = await createStream('survivor')
  const page = await browser.context.newPage()
  const sockets = []
  page.on('websocket', (ws) => {
    const entry = { frames: 0 }
    sockets.push(entry)
    ws.on('framereceived', () => entry.frames++)
  })
  try {
    await svc.open(page, `/log/${id}`)
    await page.getByTestId('log-never-run').waitFor()
    assert.equal((await svc.api('POST', `/processes/${id}/start`)).status, 200)
    await topLineKeepsChanging(page, 2)
    assert.equal(sockets.length, 1)
    await page.evaluate(() => {
      window.__sameDocument = true
    })

    await svc.restart()
    // The new service starts the active stream again; its lines come over a
    // new connection of the same page.
    await until(() => sockets.slice(1).some((s) => s.frames > 0), 30_000, 'pushes on a new connection')
    await topLineKeepsChanging(page, 3)
    assert.match(await topLine(page), /: frame=/)
    assert.equal(await page.evaluate(() => window.__sameDocument), true)
  } finally {
    await page.close()
    await svc.api('POST', `/processes/${id}/stop`)
  }
})
