// The Streams page at 1000 streams, measured in Debian's Chromium against
// the real service (FFV_BINARY picks the executable; use a release build):
// the time to the first rows, the main thread's share of a core while the
// page sits idle under the pushes, and how long a sort click takes to
// reorder the rows. 40 streams run a light ffmpeg, 3 keep crashing.
//   FFV_BINARY=build/rel/ff-velmarr node web/bench/streams-page.mjs
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { FFMPEG_TAG, launchBrowser, startService, stream, until } from '../tests/browser/service.mjs'

const STREAMS = Number(process.env.STREAMS ?? 1000)
const RUNNING = 40
const CRASHING = 3
const IDLE_S = Number(process.env.IDLE_S ?? 20)

const dir = mkdtempSync(join(tmpdir(), 'ffv-bench-ui-'))
const target = join(dir, 'exists.ts')
writeFileSync(target, 'taken')
const crashing = `ffmpeg -hide_banner -nostdin -n -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -metadata title=${FFMPEG_TAG} -f mpegts ${target}`
const groups = ['', 'news', 'sport', 'music', 'kids', 'docs', 'backup']

const svc = await startService({
  profiles: [
    { id: 1, profile: { name: 'testcard', command: `ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=1 -t 3600 -metadata title=${FFMPEG_TAG} -f null -`, application: null, variable: null } },
    { id: 2, profile: { name: 'crashing', command: crashing, application: null, variable: null } },
  ],
  process: Array.from({ length: STREAMS }, (_, i) => {
    const crash = i >= RUNNING && i < RUNNING + CRASHING
    return stream(i + 1, `stream ${String(i + 1).padStart(4, '0')}`, {
      is_active: i < RUNNING + CRASHING,
      profile: crash ? 2 : 1,
      restart_time: crash ? 2 : 0,
      group: groups[i % groups.length],
    })
  }),
})
const browser = await launchBrowser()
const page = await browser.context.newPage()
await page.setViewportSize({ width: 1440, height: 900 })
const all = { pid: true, name: true, cpu: true, uptime: true, next_cron: true, profile: true, delete_action: true, copy_action: true }
await page.route(
  (url) => url.pathname === '/api/settings',
  (route) =>
    route.fulfill({
      status: 201,
      contentType: 'application/json',
      body: JSON.stringify({ version: 'bench', start_delay: 0, client_interfaces: { stream_table: all } }),
    }),
)
await page.route(
  (url) => url.pathname === '/api/settings/stream_table',
  (route) => route.fulfill({ status: 200, body: '' }),
)

try {
  await until(async () => {
    const list = (await svc.api('GET', '/processes')).body
    return list.filter((p) => p.state?.pid > 0).length >= RUNNING
  }, 120_000, 'the running streams')

  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value

  const t0 = Date.now()
  await svc.open(page, '/streams')
  await page.getByTestId('stream-row').first().waitFor({ timeout: 60_000 })
  const firstRowsMs = Date.now() - t0
  // The whole list is in: every row drawn, or (a table that draws only
  // what is near the screen) counted as its lines.
  await until(async () => {
    const lines = Number(await page.getByTestId('stream-table').getAttribute('data-lines'))
    return lines >= STREAMS || (await page.getByTestId('stream-row').count()) >= STREAMS
  }, 60_000, 'the whole list')
  await page.waitForTimeout(3000)

  const cpu0 = await taskSeconds()
  const w0 = Date.now()
  await page.waitForTimeout(IDLE_S * 1000)
  const idleShare = (await taskSeconds() - cpu0) / ((Date.now() - w0) / 1000)

  // A sort click on the name column (none, asc, desc, none, asc), timed in
  // the page from the click to the second frame after it: the table redraws
  // in the click's own task, so that frame shows the new order.
  const sortMs = []
  for (let i = 0; i < 4; i++) {
    sortMs.push(
      await page.evaluate(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(r))
        const th = [...document.querySelectorAll('thead th')].find((e) => e.textContent.includes('Name'))
        const start = performance.now()
        th.querySelector('button').click()
        await frame()
        await frame()
        return performance.now() - start
      }),
    )
    await page.waitForTimeout(1000)
  }
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length)
  console.log(
    JSON.stringify(
      {
        streams: STREAMS,
        first_rows_ms: firstRowsMs,
        idle_main_thread_share_of_core: Number(idleShare.toFixed(3)),
        sort_click_ms: sortMs.map((v) => Math.round(v)),
        dom_elements: nodes,
        load_avg: loadavg().map((v) => Number(v.toFixed(2))),
      },
      null,
      1,
    ),
  )
} finally {
  await page.close()
  await browser.close()
  await svc.stop()
  rmSync(dir, { recursive: true, force: true })
}
