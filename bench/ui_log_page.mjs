// The browser's main-thread time on a stream's log page while the stream
// prints `rate` lines a second of `bytes` bytes each (ANSI colours and bytes
// that are not UTF-8 among them): the service (FFV_BINARY, a release build
// for figures worth comparing) with one such stream, Debian's Chromium
// headless on /log/1 with the page's 1000 lines filled, and the renderer's
// task time over `window_s` seconds from the DevTools protocol, as percent
// of one core. It reads the page live at the top, then scrolled down to a
// line, and tells whether that line stayed in place.
// Usage: FFV_BINARY=build/rel/ff-velmarr node bench/ui_log_page.mjs [rate=200] [bytes=200] [window_s=20]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, startService, until } from '../web/tests/browser/service.mjs'

const rate = Number(process.argv[2] ?? 200)
const bytes = Number(process.argv[3] ?? 200)
const windowS = Number(process.argv[4] ?? 20)

const scratch = mkdtempSync(join(tmpdir(), 'ffv-ui-bench-'))
const emitter = join(scratch, 'emit.py')
writeFileSync(
  emitter,
  `import sys, time
rate, size = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout.buffer
pad = (b"\\x1b[31mred\\x1b[0m \\xff\\xfe " + b"x" * size)[:max(size - 24, 0)]
start = time.monotonic()
i = 0
while True:
    i += 1
    out.write(b"frame=%d %s\\n" % (i, pad))
    out.flush()
    delay = start + i / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
`,
)

const svc = await startService({
  application: '/usr/bin/python3',
  profiles: [{ id: 1, profile: { name: 'emitter', command: `-u ${emitter} ${rate} ${bytes}`, application: null, variable: null } }],
  process: [{ id: 1, name: 'loud', group: '', profile: 1, is_active: true, restart_time: 1, server_id: 0 }],
})
const browser = await launchBrowser()

async function mainThreadPercent(cdp, seconds) {
  const read = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics')
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]))
  }
  const a = await read()
  const t0 = Date.now()
  await new Promise((r) => setTimeout(r, seconds * 1000))
  const b = await read()
  const wall = (Date.now() - t0) / 1000
  return { task: (100 * (b.TaskDuration - a.TaskDuration)) / wall, script: (100 * (b.ScriptDuration - a.ScriptDuration)) / wall }
}

try {
  const page = await browser.context.newPage()
  await svc.open(page, '/log/1')
  await until(async () => (await page.getByTestId('log-line').count()) >= 1000, 60_000, '1000 lines on the page')
  await new Promise((r) => setTimeout(r, 3000))
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable', { timeMetrics: 'threadticks' })
  const live = await mainThreadPercent(cdp, windowS)

  // Scrolled down to the 300th line: the text under the pointer, read again.
  const box = page.getByTestId('log-lines')
  await box.evaluate((el) => {
    el.scrollTop = el.querySelectorAll('[data-testid="log-line"]')[300].offsetTop - el.offsetTop
  })
  const underPointer = () =>
    box.evaluate((el) => {
      const r = el.getBoundingClientRect()
      return document.elementFromPoint(r.left + 40, r.top + r.height / 2)?.textContent?.slice(0, 40) ?? ''
    })
  await new Promise((r) => setTimeout(r, 1000))
  const first = await underPointer()
  const held = await mainThreadPercent(cdp, windowS)
  const changed = (await underPointer()) !== first

  const load = loadavg().map((v) => v.toFixed(2)).join(' ')
  console.log(`lines               ${rate}/s of ${bytes} bytes`)
  console.log(`main thread, live   ${live.task.toFixed(1)}% of one core (script ${live.script.toFixed(1)}%)`)
  console.log(`main thread, held   ${held.task.toFixed(1)}% of one core (script ${held.script.toFixed(1)}%)`)
  console.log(`line under pointer  ${changed ? 'changed' : 'stayed'} over ${windowS} s`)
  console.log(`load average        ${load}`)
} finally {
  await browser.close()
  await svc.stop()
  rmSync(scratch, { recursive: true, force: true })
}
