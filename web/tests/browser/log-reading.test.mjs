// The log page while a real ffmpeg prints a line per frame: a line the
// operator scrolled down to stays where it is while lines arrive, the
// waiting lines are counted, and one click goes back to live. And the end
// counts over a history longer than the events the service answers say
// which runs they cover.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { FFMPEG_TAG, launchBrowser, startService, until } from './service.mjs'

let svc
let browser

// 25 lines a second: showinfo writes one per frame.
const chatty =
  'ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=25 -t 600 ' +
  `-metadata title=${FFMPEG_TAG} -vf showinfo -f null -`

before(async () => {
  svc = await startService({
    profiles: [{ id: 1, profile: { name: 'chatty', command: chatty, application: null, variable: null } }],
  })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

async function createStream(name, active) {
  const res = await svc.api('POST', '/processes', { name, group: '', profile: 1, is_active: active, restart_time: -1, server_id: 0 })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return res.body.id
}

test('a line scrolled down to stays in place while lines arrive, and one click goes back to live', async () => {
  const id = await createStream('reader', true)
  const page = await browser.context.newPage()
  try {
    await svc.open(page, `/log/${id}`)
    const lines = page.getByTestId('log-line')
    await until(async () => (await lines.count()) >= 200, 60_000, '200 lines on the page')
    const box = page.getByTestId('log-lines')
    assert.equal(await page.getByTestId('log-held').count(), 0, 'live at the top')

    // Scroll to the 100th line; read the text at the middle of the box.
    await box.evaluate((el) => {
      const line = el.querySelectorAll('[data-testid="log-line"]')[100]
      el.scrollTop = line.offsetTop - el.offsetTop
    })
    const read = () =>
      box.evaluate((el) => {
        const r = el.getBoundingClientRect()
        return { text: document.elementFromPoint(r.left + 30, r.top + r.height / 2)?.textContent ?? '', top: el.scrollTop }
      })
    await page.getByTestId('log-held').waitFor()
    const first = await read()
    assert.ok(first.top > 0)
    const waiting = async () => Number(/\d+/.exec(await page.getByTestId('log-waiting').textContent())[0])

    // Ten seconds of arriving lines: the same text under the pointer at every look.
    const seen = []
    const end = Date.now() + 10_000
    while (Date.now() < end) {
      await page.waitForTimeout(1000)
      seen.push(await read())
    }
    for (const s of seen) assert.deepEqual(s, first)
    const held = await waiting()
    assert.ok(held > 0, 'lines came and wait')
    await until(async () => (await waiting()) > held, 20_000, 'the count to grow')

    await page.getByTestId('log-live').click()
    await page.getByTestId('log-held').waitFor({ state: 'detached' })
    assert.equal(await box.evaluate((el) => el.scrollTop), 0)
    // The waiting lines are on top now, and new ones keep coming there.
    const top = await lines.first().textContent()
    await until(async () => (await lines.first().textContent()) !== top, 20_000, 'a new top line')
  } finally {
    await page.close()
    await svc.api('POST', `/processes/${id}/stop`)
  }
})

// The stored time text of a moment, as the service writes it.
const dbTime = (ms) => new Date(ms).toISOString().replace('T', ' ').replace('Z', '+00:00')

test('end counts say they cover the newest runs where the capped events may leave older ones out', async () => {
  const long = await createStream('long history', false)
  const short = await createStream('short history', false)
  // 150 runs of a minute, one an hour, the newest ended half an hour ago;
  // the service answers the newest 200 events, 100 runs, about 4 days.
  const now = Date.now()
  const rows = []
  for (let i = 0; i < 150; i++) {
    const end = now - 30 * 60_000 - i * 3600_000
    rows.push(`(${long}, 1, '${dbTime(end - 60_000)}')`, `(${long}, 2, '${dbTime(end)}')`)
  }
  rows.push(`(${short}, 1, '${dbTime(now - 7200_000)}')`, `(${short}, 2, '${dbTime(now - 3600_000)}')`)
  // The service holds the file's one writer and takes it when it stores a
  // line or an event: the insert waits its turn instead of failing.
  execFileSync('sqlite3', [
    '-cmd',
    '.timeout 30000',
    `${svc.dir}/db.sqlite`,
    `INSERT INTO stream_events (source_id, event, timestamp) VALUES ${rows.join(',')}`,
  ])

  const page = await browser.context.newPage()
  try {
    await svc.open(page, `/log/${long}`)
    const stat = (days) => page.getByTestId(`log-stat-${days}`)
    await until(async () => (await stat(1).getByTestId('log-stat-count').textContent()) === '24', 15_000, 'the counts')
    assert.equal(await stat(1).getByTestId('log-stat-capped').count(), 0, 'a whole day is within the runs held')
    for (const days of [7, 30]) {
      assert.equal(await stat(days).getByTestId('log-stat-count').textContent(), '100')
      assert.equal(await stat(days).getByTestId('log-stat-capped').textContent(), 'of the newest 100 runs')
    }

    await page.goto(`${svc.url}/log/${short}`)
    await until(async () => (await stat(30).getByTestId('log-stat-count').textContent()) === '1', 15_000, 'the short counts')
    assert.equal(await page.getByTestId('log-stat-capped').count(), 0)
  } finally {
    await page.close()
  }
})
