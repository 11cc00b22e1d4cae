// Drives the file browser ("/files") and the stream editor's file picker in
// Debian's Chromium against the real service with its file area switched
// on over a scratch folder: browsing, a new folder, an upload read back by
// its SHA-256 on disk and through the download link, the picker's choices
// and refusals; and the notice of a service whose file area is off.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { needs } from './pending.mjs'
import { launchBrowser, startService, until } from './service.mjs'

let svc
let browser
let area

before(async () => {
  area = mkdtempSync(join(tmpdir(), 'ffv-ui-area-'))
  mkdirSync(join(area, 'media'))
  writeFileSync(join(area, 'media', 'in.ts'), 'ts')
  svc = await startService({ directory_show: true, working_directory: area, directory: area })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
  if (area) rmSync(area, { recursive: true, force: true })
})

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex')
const shownPath = async (page) => (await page.getByTestId('files-path').textContent()).trim()

// A page with every browser dialog recorded, prompts answered from `answers`.
async function newPage(answers = []) {
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    if (d.type() === 'prompt') await d.accept(answers.shift() ?? '')
    else await d.accept()
  })
  return { page, dialogs }
}

test('browse, make a folder, upload a file and download it', { skip: needs('files') }, async () => {
  const { page, dialogs } = await newPage(['incoming'])
  try {
    await svc.open(page, '/files')
    await page.getByTestId('files-page').waitFor()
    await until(async () => (await shownPath(page)) === area, 10_000, 'the first folder')
    const folder = (name) => page.getByTestId('files-folder').filter({ hasText: name })
    await folder('media').getByRole('button').click()
    await until(async () => (await shownPath(page)) === join(area, 'media'), 10_000, 'the sub-folder')
    await page.getByTestId('files-file').filter({ hasText: 'in.ts' }).waitFor()
    await page.getByTestId('files-parent').click()
    await until(async () => (await shownPath(page)) === area, 10_000, 'the parent folder')

    await page.getByTestId('files-create-folder').click()
    await folder('incoming').waitFor()
    assert.ok(existsSync(join(area, 'incoming')))
    assert.equal(await shownPath(page), area, 'the listing stays where it was')

    await folder('incoming').getByRole('button').click()
    await until(async () => (await shownPath(page)) === join(area, 'incoming'), 10_000, 'the new folder')
    const content = Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 7919) % 251))
    const name = 'clip <1> ü.ts'
    await page.getByTestId('files-upload-input').setInputFiles({ name, mimeType: 'video/mp2t', buffer: content })
    const row = page.getByTestId('files-file').filter({ hasText: name })
    await row.waitFor()
    assert.equal(sha256(readFileSync(join(area, 'incoming', name))), sha256(content))

    const download = page.waitForEvent('download')
    await row.getByTestId('files-download').click()
    const file = await download
    const saved = join(area, 'downloaded')
    await file.saveAs(saved)
    assert.equal(sha256(readFileSync(saved)), sha256(content))
    assert.deepEqual(dialogs.map((d) => d.type), ['prompt'])
  } finally {
    await page.close()
  }
})

test("the picker sets the stream editor's value and refuses bad names", async () => {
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
  const id = made.body.id ?? (await svc.api('GET', '/processes')).body.find((s) => s.name === 'picker').id
  // The picker opens in the service's current folder, which every listing
  // moves and which the other tests leave elsewhere: list the area first.
  const listed = await svc.api('GET', `/files?path=${encodeURIComponent(area)}`)
  assert.equal(listed.status, 200, JSON.stringify(listed.body))
  const { page, dialogs } = await newPage(['a:b', '   ', 'in.ts', 'new.ts'])
  try {
    await svc.open(page, `/process/${id}`)
    const value = page.getByTestId('variable-0-value')
    await page.getByTestId('variable-0-file').click()
    const modal = page.getByTestId('files-modal')
    await until(async () => (await shownPath(page)) === area, 10_000, 'the folder the service was left in')
    await modal.getByTestId('files-folder').filter({ hasText: 'media' }).getByRole('button', { name: 'media' }).click()
    await until(async () => (await shownPath(page)) === join(area, 'media'), 10_000, 'the sub-folder')
    await modal.getByTestId('files-file').filter({ hasText: 'in.ts' }).getByTestId('files-set').click()
    await modal.waitFor({ state: 'detached' })
    assert.equal(await value.inputValue(), join(area, 'media', 'in.ts'))

    // A folder can be set too.
    await page.getByTestId('variable-0-file').click()
    await until(async () => (await shownPath(page)) === join(area, 'media'), 10_000, 'the folder kept by the service')
    await modal.getByTestId('files-parent').click()
    await until(async () => (await shownPath(page)) === area, 10_000, 'the parent')
    await modal.getByTestId('files-folder').filter({ hasText: 'media' }).getByTestId('files-set').click()
    await modal.waitFor({ state: 'detached' })
    assert.equal(await value.inputValue(), join(area, 'media'))

    // New file names: a colon, blanks and a name the folder has are
    // refused; then one is taken.
    await page.getByTestId('variable-0-file').click()
    await modal.getByTestId('files-folder').filter({ hasText: 'media' }).getByRole('button', { name: 'media' }).click()
    await until(async () => (await shownPath(page)) === join(area, 'media'), 10_000, 'the sub-folder')
    for (let i = 0; i < 3; i++) {
      await modal.getByTestId('files-new').click()
      assert.equal(await modal.isVisible(), true)
    }
    await modal.getByTestId('files-new').click()
    await modal.waitFor({ state: 'detached' })
    assert.equal(await value.inputValue(), join(area, 'media', 'new.ts'))
    assert.deepEqual(dialogs.map((d) => d.type), ['prompt', 'alert', 'prompt', 'alert', 'prompt', 'alert', 'prompt'])
    assert.match(dialogs[1].message, /must not contain/)
    assert.match(dialogs[3].message, /empty/)
    assert.match(dialogs[5].message, /already exists/)
  } finally {
    await page.close()
  }
})

test('with the file browser off the page says it is switched off in Settings', async () => {
  const off = await startService()
  const page = await browser.context.newPage()
  try {
    await off.open(page, '/files')
    await page.getByTestId('files-switched-off').waitFor()
    assert.equal((await page.getByTestId('files-switched-off').textContent()).trim(), 'The file browser is switched off in Settings.')
    assert.equal(await page.getByTestId('files-no-access').count(), 0)
    assert.equal(await page.getByTestId('files-table').count(), 0)
    assert.equal(await page.getByTestId('files-upload').count(), 0)
  } finally {
    await page.close()
    await off.stop()
  }
})
