// Where the pages' parts land, in Debian's Chromium against the real
// service: the file area offers no way above its top, the picker's Set
// buttons and the server and file tables fit a phone without sideways
// scrolling, and in Russian a stream row's actions stay on one line.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, startService, stream, until } from './service.mjs'

const PHONE = { width: 390, height: 844 }

let browser
let area
let svc
before(async () => {
  area = mkdtempSync(join(tmpdir(), 'ffv-ui-fit-'))
  mkdirSync(join(area, 'a folder with a rather long name for a phone screen'))
  writeFileSync(join(area, 'a-recording-with-a-long-name-2026-03-01.ts'), 'ts'.repeat(5000))
  const all = { pid: true, name: true, cpu: true, uptime: true, next_cron: true, profile: true, delete_action: true, copy_action: true }
  svc = await startService({
    directory_show: true,
    working_directory: area,
    directory: area,
    client_interfaces: { stream_table: all },
    servers: { Servers: [{ id: 1, name: 'a child server with a long name', ip: '192.168.100.200', port: 9, api_key: 'k'.repeat(64) }] },
    process: [stream(2, 'a stream with a rather long name')],
  })
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await svc?.stop()
  if (area) rmSync(area, { recursive: true, force: true })
})

async function newPage({ viewport, locale } = {}) {
  const page = await browser.context.newPage()
  if (viewport) await page.setViewportSize(viewport)
  if (locale) await page.addInitScript((code) => localStorage.setItem('morvo_locale', code), locale)
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    await d.accept()
  })
  return { page, dialogs }
}

const shownPath = async (page) => (await page.getByTestId('files-path').textContent()).trim()

// Whether the element's scroll box is wider than what it shows.
const scrollsSideways = (locator) => locator.evaluate((el) => el.scrollWidth > el.clientWidth + 1)

async function onScreen(locator, what) {
  const n = await locator.count()
  assert.ok(n > 0, `no ${what}`)
  for (let i = 0; i < n; i++) {
    const b = await locator.nth(i).boundingBox()
    assert.ok(b && b.x >= 0 && b.x + b.width <= PHONE.width, `${what} ${i} lies off-screen: ${JSON.stringify(b)}`)
  }
}

test('the file area offers no parent above its top', async () => {
  // The listing of the area itself leaves the service's current folder there.
  assert.equal((await svc.api('GET', `/files?path=${encodeURIComponent(area)}`)).status, 200)
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/files')
    await until(async () => (await shownPath(page)) === area, 15_000, 'the area')
    const parent = page.getByTestId('files-parent')
    await parent.click()
    await until(async () => (await parent.count()) === 0, 15_000, 'the parent row to go')
    assert.equal(await page.getByTestId('files-error').count(), 0)
    assert.equal(await shownPath(page), area)
    assert.equal(await page.getByTestId('files-folder').count(), 1)
    // Below the top the parent is there and leads back to the top, which
    // offers none.
    await page.getByTestId('files-folder').getByRole('button').click()
    await until(async () => (await shownPath(page)) !== area, 15_000, 'the sub-folder')
    await page.getByTestId('files-parent').click()
    await until(async () => (await shownPath(page)) === area, 15_000, 'back at the top')
    assert.equal(await page.getByTestId('files-parent').count(), 0)
    assert.equal(await page.getByTestId('files-error').count(), 0)
    assert.deepEqual(dialogs, [])
  } finally {
    await page.close()
  }
})

test("on a phone the picker's Set buttons and the file and server tables fit the screen", async () => {
  assert.equal((await svc.api('GET', `/files?path=${encodeURIComponent(area)}`)).status, 200)
  // A stream whose profile has a variable, so the editor offers the picker.
  const prof = await svc.api('POST', '/profiles', { name: 'picks', command: 'ffmpeg -i ${i} -f null -', application: null })
  assert.equal(prof.status, 201, JSON.stringify(prof.body))
  const pid = (await svc.api('GET', '/profiles')).body.find((e) => e.profile.name === 'picks').id
  const made = await svc.api('POST', '/processes', {
    name: 'picker',
    profile: pid,
    is_active: false,
    restart_time: -1,
    actions: { process_actions: [] },
    variables_value: { variables_values: [{ desc: 'i', val: '' }] },
  })
  assert.equal(made.status, 201, JSON.stringify(made.body))
  const id = (await svc.api('GET', '/processes')).body.find((s) => s.name === 'picker').id
  assert.equal((await svc.api('GET', `/files?path=${encodeURIComponent(area)}`)).status, 200)
  const { page } = await newPage({ viewport: PHONE })
  try {
    await svc.open(page, `/process/${id}`)
    await page.getByTestId('variable-0-file').click()
    const modal = page.getByTestId('files-modal')
    await until(async () => (await shownPath(page)) === area, 15_000, 'the area in the picker')
    await onScreen(modal.getByTestId('files-set'), 'Set button')
    assert.equal(await scrollsSideways(modal.getByTestId('files-table').locator('..')), false, 'the picker table scrolls sideways')

    await svc.open(page, '/files')
    await until(async () => (await shownPath(page)) === area, 15_000, 'the file page')
    await page.getByTestId('files-download').first().waitFor()
    assert.equal(await scrollsSideways(page.getByTestId('files-table').locator('..')), false, 'the file table scrolls sideways')
    await onScreen(page.getByTestId('files-download'), 'file name')

    await svc.open(page, '/server')
    await page.getByTestId('server-row').first().waitFor()
    assert.equal(await scrollsSideways(page.getByTestId('servers-table')), false, 'the server table scrolls sideways')
    for (const id of ['server-name', 'server-ip', 'server-state', 'server-edit', 'server-delete']) await onScreen(page.getByTestId(id), id)
  } finally {
    await page.close()
  }
})

test("in Russian a stream row's actions stay on one line", async () => {
  const { page } = await newPage({ viewport: { width: 1366, height: 900 }, locale: 'ru' })
  try {
    await svc.open(page, '/streams')
    const r = page.getByTestId('stream-row').filter({ hasText: 'a stream with a rather long name' })
    await r.getByTestId('link-delete').waitFor()
    await until(async () => (await r.getByTestId('action-start').textContent()).trim() === 'Запустить', 15_000, 'the Russian texts')
    const parts = ['action-start', 'link-edit', 'link-log', 'link-copy', 'link-delete']
    const tops = []
    for (const id of parts) tops.push(Math.round((await r.getByTestId(id).boundingBox()).y + (await r.getByTestId(id).boundingBox()).height / 2))
    assert.ok(Math.max(...tops) - Math.min(...tops) <= 4, `the actions lie on more than one line: ${tops}`)
  } finally {
    await page.close()
  }
})
