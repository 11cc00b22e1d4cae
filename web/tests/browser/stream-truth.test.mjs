// What the stream table and the status board say about streams that do not
// run as meant, in Debian's Chromium against the real service: a stream
// whose ffmpeg exits at once reads as failing with its end count and last
// end text; a stream on a child server that went away reads as unknown;
// and deleting that server names the streams placed on it.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { FFMPEG_TAG, launchBrowser, pageWithDialogs, startService, stream, until } from './service.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const newPage = (opts) => pageWithDialogs(browser, opts)

const row = (page, name) => page.getByTestId('stream-row').filter({ has: page.getByText(name, { exact: true }) })

test('a stream whose ffmpeg keeps exiting reads as failing, with its ends, in the table and on the board', async () => {
  // ffmpeg refuses to write over a file that is there (-n) and exits at once.
  const dir = mkdtempSync(join(tmpdir(), 'ffv-ui-crash-'))
  const target = join(dir, 'exists.ts')
  writeFileSync(target, 'taken')
  const crashing =
    `ffmpeg -hide_banner -nostdin -n -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -metadata title=${FFMPEG_TAG} -f mpegts ${target}`
  const svc = await startService({
    profiles: [
      { id: 1, profile: { name: 'testcard', command: `ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=5 -t 600 -metadata title=${FFMPEG_TAG} -f null -`, application: null, variable: null } },
      { id: 2, profile: { name: 'crashing', command: crashing, application: null, variable: null } },
    ],
    process: [
      stream(1, 'steady', { is_active: true }),
      stream(2, 'crash loop', { profile: 2, is_active: true, restart_time: 1 }),
    ],
  })
  const { page } = await newPage()
  try {
    await svc.open(page, '/streams')
    const crash = row(page, 'crash loop')
    await crash.waitFor()
    await until(async () => (await crash.getByTestId('cell-state').getAttribute('data-state')) === 'failing', 30_000, 'the failing badge')
    const count = Number(await crash.getByTestId('stream-ends-count').getAttribute('data-count'))
    assert.ok(count >= 3, `ends counted: ${count}`)
    assert.match(await crash.getByTestId('stream-ends-count').textContent(), /Ended \d+ times in the last 10 min/)
    assert.match(await crash.getByTestId('stream-ends-text').textContent(), /^Last end: Process #\d+ exited with error: /)
    // The stream that runs stays as it was.
    const steady = row(page, 'steady')
    await until(async () => (await steady.getByTestId('cell-state').getAttribute('data-state')) === 'active', 30_000, 'the running stream')
    assert.equal(await steady.getByTestId('stream-ends').count(), 0)

    // A page opened later learns the ends from before it from the stored
    // events as soon as the stream ends again.
    await svc.open(page, '/dashboard')
    const button = page.getByTestId('card-stream').filter({ hasText: 'crash loop' })
    await button.waitFor()
    await until(async () => (await button.getAttribute('data-failing')) === 'true', 30_000, 'the failing button')
    assert.equal(await button.getAttribute('data-running'), 'false')
    assert.match(await button.getAttribute('title'), /Ended \d+ times in the last 10 min/)
    const steadyButton = page.getByTestId('card-stream').filter({ hasText: 'steady' })
    await until(async () => (await steadyButton.getAttribute('data-running')) === 'true', 30_000, 'the running button')
    await button.click()
    const dialog = page.getByTestId('stream-dialog')
    await until(async () => (await dialog.getByTestId('cell-state').getAttribute('data-state')) === 'failing', 15_000, 'the dialog badge')
    assert.match(await dialog.getByTestId('stream-ends-text').textContent(), /exited with error/)
  } finally {
    await page.close()
    await svc.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a stream on a child that went away reads as unknown, and deleting the child names its streams', async () => {
  const key = 'c'.repeat(64)
  const child = await startService({ api_key: key })
  let parent
  const { page, dialogs } = await newPage({ answer: (d) => d.type() !== 'confirm' })
  try {
    const port = Number(new URL(child.url).port)
    parent = await startService({
      servers: { Servers: [{ id: 1, name: 'child-b', ip: '127.0.0.1', port, api_key: key }] },
      process: [stream(1, 'on the child', { is_active: true, server_id: 1 }), stream(2, 'here')],
    })
    await until(async () => {
      const list = (await parent.api('GET', '/processes')).body
      return list.find((p) => p.name === 'on the child')?.state?.pid > 0
    }, 30_000, 'the stream running on the child')
    await parent.open(page, '/streams')
    const r = row(page, 'on the child')
    await until(async () => (await r.getByTestId('cell-state').getAttribute('data-state')) === 'active', 30_000, 'the running stream')

    await child.kill()
    const section = page.getByTestId('section-1')
    await until(async () => (await section.getByTestId('section-header').textContent()).includes('Offline'), 30_000, 'the offline child')
    await until(async () => (await r.getByTestId('cell-state').getAttribute('data-state')) === 'unknown', 30_000, 'the unknown badge')
    assert.equal((await r.getByTestId('cell-state').textContent()).trim(), 'Unknown')
    // The empty state the parent holds for it says pid 0.
    const listed = (await parent.api('GET', '/processes')).body.find((p) => p.name === 'on the child')
    assert.equal(listed.state?.pid, 0)
    assert.equal(await row(page, 'here').getByTestId('cell-state').getAttribute('data-state'), 'inactive')

    // The same on the board: the stream's dialog on the child's card.
    await parent.open(page, '/dashboard')
    const button = page.getByTestId('card-stream').filter({ hasText: 'on the child' })
    await button.waitFor()
    await button.click()
    const dialog = page.getByTestId('stream-dialog')
    await until(async () => (await dialog.getByTestId('cell-state').getAttribute('data-state')) === 'unknown', 30_000, 'the dialog badge')
    await page.keyboard.press('Escape')

    // Deleting the child: the question names its one stream and what
    // becomes of it; refused, nothing is deleted.
    await parent.open(page, '/server')
    const serverRow = page.getByTestId('server-row').filter({ hasText: 'child-b' })
    await serverRow.waitFor()
    await serverRow.getByTestId('server-delete').click()
    await until(() => dialogs.some((d) => d.type === 'confirm'), 15_000, 'the question')
    const question = dialogs.find((d) => d.type === 'confirm').message
    assert.equal(
      question,
      'Do you want to delete this server? child-b\nStreams placed on it: 1. They keep running on that server, move to Unset here and can no longer be stopped from here.',
    )
    await page.waitForTimeout(300)
    assert.equal((await parent.api('GET', '/servers')).body.length, 1)
  } finally {
    await page.close()
    await parent?.stop()
    await child.stop()
  }
})

test('deleting a server without streams asks the plain question', async () => {
  const svc = await startService({
    servers: { Servers: [{ id: 1, name: 'empty-c', ip: '127.0.0.1', port: 9, api_key: 'k'.repeat(64) }] },
    process: [stream(1, 'here')],
  })
  const { page, dialogs } = await newPage({ answer: () => false })
  try {
    await svc.open(page, '/server')
    const serverRow = page.getByTestId('server-row').filter({ hasText: 'empty-c' })
    await serverRow.waitFor()
    await serverRow.getByTestId('server-delete').click()
    await until(() => dialogs.length === 1, 15_000, 'the question')
    assert.equal(dialogs[0].message, 'Do you want to delete this server? empty-c')
  } finally {
    await page.close()
    await svc.stop()
  }
})
