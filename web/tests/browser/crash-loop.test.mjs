// A stream whose ffmpeg keeps exiting, looked at as an operator would who
// opens a page between two of its runs: on the stream table and on the
// status board it reads as failing from the start and at every sample
// after, never as a plain starting or running stream, and the board says
// so by a sign and to a screen reader, not by its colour alone.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { FFMPEG_TAG, launchBrowser, startService, stream, until } from './service.mjs'

const SAMPLES = 30

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function samples(read) {
  const seen = []
  for (let i = 0; i < SAMPLES; i++) {
    seen.push(await read())
    await new Promise((r) => setTimeout(r, 300))
  }
  return seen
}

test('a crash loop reads as failing at every sample on the table and the board, from the opening on', async () => {
  // ffmpeg refuses to write over a file that is there (-n) and exits at
  // once; it is started again after 4 s, so most samples fall between runs.
  const dir = mkdtempSync(join(tmpdir(), 'ffv-ui-loop-'))
  const target = join(dir, 'exists.ts')
  writeFileSync(target, 'taken')
  const crashing = `ffmpeg -hide_banner -nostdin -n -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -metadata title=${FFMPEG_TAG} -f mpegts ${target}`
  const svc = await startService({
    profiles: [{ id: 2, profile: { name: 'crashing', command: crashing, application: null, variable: null } }],
    process: [stream(1, 'crash loop', { profile: 2, is_active: true, restart_time: 4 }), stream(2, 'stopped one', { profile: 2 })],
  })
  const page = await browser.context.newPage()
  try {
    // Ends from before the pages are opened.
    await until(async () => {
      const events = (await svc.api('GET', '/processes/1/stream_events')).body
      return Array.isArray(events) && events.filter((e) => e.event === 2).length >= 3
    }, 60_000, 'three stored ends')

    await svc.open(page, '/streams')
    const row = page.locator('[data-testid="stream-row"][data-stream-id="1"]')
    await row.waitFor()
    await page.waitForTimeout(1000)
    const states = await samples(() => row.getByTestId('cell-state').getAttribute('data-state'))
    assert.deepEqual(states.filter((s) => s !== 'failing'), [], `table samples: ${states.join(' ')}`)

    await svc.open(page, '/dashboard')
    const button = page.getByTestId('card-stream').filter({ hasText: 'crash loop' })
    await button.waitFor()
    await page.waitForTimeout(1000)
    const buttons = await samples(async () => ({
      failing: await button.getAttribute('data-failing'),
      running: await button.getAttribute('data-running'),
      sign: await button.getByTestId('card-stream-failing').count(),
    }))
    const wrong = buttons.filter((b) => b.failing !== 'true' || b.running !== 'false' || b.sign !== 1)
    assert.deepEqual(wrong, [], `board samples: ${JSON.stringify(buttons)}`)
    // A screen reader hears the state; a stopped stream (red too) has no sign.
    await page.getByRole('button', { name: 'crash loop, Failing' }).waitFor()
    const stopped = page.getByTestId('card-stream').filter({ hasText: 'stopped one' })
    assert.equal(await stopped.getAttribute('data-running'), 'false')
    assert.equal(await stopped.getByTestId('card-stream-failing').count(), 0)
    assert.equal(await page.getByRole('button', { name: 'stopped one', exact: true }).count(), 1)
  } finally {
    await page.close()
    await svc.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})
