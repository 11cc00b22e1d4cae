// The push channel is one connection per page load: moving between the
// pages that show pushes (in the sidebar, without a reload) keeps it, each
// page still gets the pushes it shows, and logging out ends it.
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

test('moving between pages keeps one push connection; logging out closes it', async () => {
  const svc = await startService({ process: [stream(1, 'alpha')] })
  const page = await browser.context.newPage()
  const sockets = []
  page.on('websocket', (ws) => {
    const s = { closed: false, frames: 0 }
    ws.on('framereceived', () => s.frames++)
    ws.on('close', () => {
      s.closed = true
    })
    sockets.push(s)
  })
  try {
    await svc.open(page, '/streams')
    await page.getByTestId('stream-row').first().waitFor({ timeout: 15_000 })
    await until(() => sockets.length === 1 && sockets[0].frames > 0, 15_000, 'the push connection and a first push')

    // Through the sidebar and back: streams, servers, the status board, a
    // stream's log, streams again; each page shows what it reads.
    const sidebar = page.getByTestId('sidebar').first()
    const steps = [
      { link: '/server', ready: 'servers-page' },
      { link: '/', ready: 'dashboard' },
      { link: '/streams', ready: 'stream-row' },
    ]
    for (const s of steps) {
      await sidebar.locator(`a.nav-item[href="${s.link}"]`).click()
      await page.getByTestId(s.ready).first().waitFor({ timeout: 15_000 })
    }
    await page.getByTestId('link-log').first().click()
    await page.getByTestId('log').first().waitFor({ timeout: 15_000 })
    // Pushes keep coming on the one connection the log page now listens to.
    const seen = sockets[0].frames
    await until(() => sockets[0].frames > seen, 15_000, 'a push on the log page')
    assert.equal(sockets.length, 1, 'one handshake for the page load')
    assert.equal(sockets[0].closed, false)
    assert.equal(await page.getByTestId('push-lost').count(), 0)

    // Logging out ends the channel; the login page opens none.
    await page.getByTestId('logout').first().click()
    await page.waitForURL(`${svc.url}/login`, { timeout: 15_000 })
    await until(() => sockets[0].closed, 15_000, 'the channel to close')
    assert.equal(sockets.length, 1)
  } finally {
    await page.close()
    await svc.stop()
  }
})
