// The stream table with a few hundred streams against the real service: it
// draws only the rows on screen and near them, patches the rows whose
// stream changed and leaves the others' elements alone, and sorts and
// scrolls over the whole list.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, startService, stream, until } from './service.mjs'

const COUNT = 300
const RUNNING = 3

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const name = (i) => `stream ${String(i).padStart(3, '0')}`

test('a long table draws the rows near the screen, patches only changed rows and sorts over the whole list', async () => {
  const svc = await startService({
    process: Array.from({ length: COUNT }, (_, i) =>
      stream(i + 1, name(i + 1), { is_active: i < RUNNING, group: i % 2 ? 'odd' : '' }),
    ),
  })
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1280, height: 800 })
  // The table's preferences answered here: the uptime and name columns on.
  await page.route(
    (url) => url.pathname === '/api/settings',
    (route) =>
      route.fulfill({
        status: 201,
        contentType: 'application/json',
        body: JSON.stringify({ version: 'test', start_delay: 0, client_interfaces: { stream_table: { name: true, uptime: true } } }),
      }),
  )
  await page.route(
    (url) => url.pathname === '/api/settings/stream_table',
    (route) => route.fulfill({ status: 200, body: '' }),
  )
  const rows = page.getByTestId('stream-row')
  const names = () => rows.evaluateAll((els) => els.map((e) => e.querySelector('[data-testid="cell-name"]')?.textContent.trim()))
  try {
    await svc.open(page, '/streams')
    await rows.first().waitFor()
    await until(async () => Number(await page.getByTestId('stream-table').getAttribute('data-lines')) > COUNT, 15_000, 'the whole list')
    const drawn = await rows.count()
    assert.ok(drawn > 10 && drawn < COUNT / 2, `rows drawn: ${drawn}`)
    assert.ok((await page.getByTestId('rows-below').count()) >= 1)

    // Mark every drawn row's element; pushes come every 500 ms.
    await until(async () => {
      const up = await page.locator(`[data-stream-id="1"] [data-testid="cell-uptime"]`).textContent()
      return up.trim() !== ''
    }, 30_000, 'a running stream with an uptime')
    await rows.evaluateAll((els) => els.forEach((e) => (e.dataset.mark = 'kept')))
    const running = page.locator('[data-stream-id="1"] [data-testid="cell-uptime"]')
    const firstUptime = (await running.textContent()).trim()
    await until(async () => (await running.textContent()).trim() !== firstUptime, 15_000, 'the uptime to move')
    // The stopped streams' rows are the same elements as before the pushes;
    // the running one was patched in place.
    const stopped = page.locator(`[data-stream-id="${RUNNING + 2}"]`)
    assert.equal(await stopped.getAttribute('data-mark'), 'kept')
    assert.equal(await page.locator('[data-stream-id="1"]').getAttribute('data-mark'), 'kept')

    // Sorting by name, descending: the order of the data, drawn from the top.
    const nameHeader = page.locator('thead th').filter({ hasText: 'Name' })
    await nameHeader.locator('button').first().click()
    await nameHeader.locator('button').first().click()
    const want = Array.from({ length: COUNT }, (_, i) => i + 1)
      .filter((i) => i % 2 === 1)
      .map(name)
      .sort()
      .reverse()
    await until(async () => (await names())[0] === want[0], 10_000, 'the first row after sorting')
    const top = await names()
    assert.deepEqual(top, want.slice(0, top.length))

    // Scrolled to the bottom: the last rows of the odd group are drawn, the
    // first ones no longer are.
    await page.evaluate(() => globalThis.scrollTo(0, document.body.scrollHeight))
    const last = name(2)
    await until(async () => (await names()).includes(last), 10_000, 'the last row after scrolling')
    assert.equal(await page.getByText(want[0], { exact: true }).count(), 0)
    assert.ok((await rows.count()) < COUNT / 2)
  } finally {
    await page.close()
    await svc.stop()
  }
})
