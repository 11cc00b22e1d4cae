// A push channel that stays open but goes silent, as over a network that
// went quiet without a reset: every page that lives on pushes shows the
// "connection lost" mark and its stale figures within seconds, without
// the socket closing, and clears them as soon as pushes come again.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, startService, stream, until } from './service.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

test('a silent channel marks every push page stale within 15 s and clears within 5 s of pushes resuming', async () => {
  const svc = await startService({ process: [stream(1, 'alpha', { is_active: true })] })
  const pages = [
    { path: '/', ready: 'dashboard', stale: true },
    { path: '/streams', ready: 'stream-row', stale: true },
    { path: '/server', ready: 'servers-page', stale: true },
    { path: '/log/1', ready: 'log', stale: false },
  ]
  const opened = []
  let frozen = false
  try {
    for (const p of pages) {
      const page = await browser.context.newPage()
      const channel = { frames: 0, closed: 0, opened: 0 }
      page.on('websocket', (ws) => {
        channel.opened++
        ws.on('framereceived', () => channel.frames++)
        ws.on('close', () => channel.closed++)
      })
      await svc.open(page, p.path)
      await page.getByTestId(p.ready).first().waitFor()
      opened.push({ ...p, page, channel })
    }
    for (const p of opened) await until(() => p.channel.frames > 0, 30_000, `a push on ${p.path}`)
    // Live: no mark while pushes arrive, also after a few push intervals.
    await until(async () => {
      for (const p of opened) if ((await p.page.getByTestId('push-lost').count()) !== 0) return false
      return true
    }, 15_000, 'no mark while live')

    svc.freeze()
    frozen = true
    const silentFrom = Date.now()
    for (const p of opened) {
      await p.page.getByTestId('push-lost').waitFor({ timeout: Math.max(1000, 15_000 - (Date.now() - silentFrom)) })
      assert.match(await p.page.getByTestId('push-lost').textContent(), /Connection to the service lost/, p.path)
      if (p.stale) assert.ok((await p.page.locator('[data-stale="true"]').count()) >= 1, `${p.path} marked stale`)
    }
    assert.ok(Date.now() - silentFrom <= 15_000, `marked after ${Date.now() - silentFrom} ms`)
    // The mark stays while the silence lasts, on the socket that is still open.
    await opened[0].page.waitForTimeout(3000)
    for (const p of opened) {
      assert.equal(await p.page.getByTestId('push-lost').count(), 1, p.path)
      assert.equal(p.channel.closed, 0, `${p.path}: the socket stayed open`)
    }

    svc.thaw()
    frozen = false
    const backAt = Date.now()
    for (const p of opened) {
      await p.page.getByTestId('push-lost').waitFor({ state: 'detached', timeout: Math.max(1000, 5000 - (Date.now() - backAt)) })
      assert.equal(await p.page.locator('[data-stale="true"]').count(), 0, p.path)
    }
    assert.ok(Date.now() - backAt <= 5000, `cleared after ${Date.now() - backAt} ms`)
    for (const p of opened) assert.equal(p.channel.opened, 1, `${p.path}: the same socket carried on`)
  } finally {
    if (frozen) svc.thaw()
    for (const p of opened) await p.page.close()
    await svc.stop()
  }
})
