// Drives the server pages (/server, /server/:id) in Debian's Chromium
// against the real service: a child server added, edited and deleted in the
// browser and read back over the API and in the configuration file, and a
// refused save that keeps the form.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { needs } from './pending.mjs'
import { launchBrowser, startService, until } from './service.mjs'

let svc
let browser

before(async () => {
  svc = await startService()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

async function newPage() {
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    await d.accept()
  })
  return { page, dialogs }
}

// The configuration file keeps the list under servers.Servers.
const storedList = () => svc.config().servers?.Servers ?? []
const stored = (name) => storedList().find((s) => s.name === name)

test('a server is added, edited and deleted in the browser', { skip: needs('servers') }, async () => {
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/server')
    await page.getByTestId('servers-page').waitFor()
    await page.getByTestId('add-server').click()
    await page.waitForURL(`${svc.url}/server/0`)
    await page.getByTestId('server-name-input').fill('edge <1>')
    await page.getByTestId('server-ip-input').fill('127.0.0.1')
    // A port nobody listens on: the link fails and the list says so.
    await page.getByTestId('server-port-input').fill('9')
    await page.getByTestId('server-key-input').fill('k'.repeat(64))
    await page.getByTestId('server-save').click()
    await page.waitForURL(`${svc.url}/server`)

    const row = page.getByTestId('server-row').filter({ hasText: 'edge <1>' })
    await row.waitFor()
    const listed = (await svc.api('GET', '/servers')).body
    assert.equal(listed.length, 1)
    const id = listed[0].id
    assert.deepEqual(
      { name: listed[0].name, ip: listed[0].ip, port: listed[0].port, api_key: listed[0].api_key },
      { name: 'edge <1>', ip: '127.0.0.1', port: 9, api_key: '' },
    )
    assert.deepEqual((await svc.api('GET', `/servers/${id}`)).body.api_key, 'k'.repeat(64))
    assert.equal(stored('edge <1>').port, 9)
    // The push replaces the list: the failed link shows as Offline, no uptime.
    await until(async () => (await row.getByTestId('server-state').textContent()) === 'Offline', 20_000, 'the Offline badge')
    assert.equal(await row.getByTestId('server-uptime').textContent(), '-')

    // The editor loads the stored record, key included.
    await row.getByTestId('server-edit').click()
    await page.waitForURL(`${svc.url}/server/${id}`)
    await until(async () => (await page.getByTestId('server-key-input').inputValue()) === 'k'.repeat(64), 10_000, 'the loaded key')
    assert.equal(await page.getByTestId('server-name-input').inputValue(), 'edge <1>')
    await page.getByTestId('server-name-input').fill('edge two')
    await page.getByTestId('server-port-input').fill('10')
    await page.getByTestId('server-save').click()
    await page.waitForURL(`${svc.url}/server`)
    await page.getByTestId('server-row').filter({ hasText: 'edge two' }).waitFor()
    const changed = (await svc.api('GET', `/servers/${id}`)).body
    assert.deepEqual([changed.name, changed.port, changed.api_key], ['edge two', 10, 'k'.repeat(64)])
    assert.equal(stored('edge two').port, 10)
    assert.equal(stored('edge <1>'), undefined)

    await page.getByTestId('server-row').filter({ hasText: 'edge two' }).getByTestId('server-delete').click()
    await page.getByTestId('server-row').waitFor({ state: 'detached' })
    assert.deepEqual(dialogs.map((d) => d.type), ['confirm'])
    assert.match(dialogs[0].message, /edge two/)
    assert.equal((await svc.api('GET', '/servers')).body, null)
    assert.deepEqual(storedList(), [])
  } finally {
    await page.close()
  }
})

test('a refused save stays on the editor with the reason', { skip: needs('servers') }, async () => {
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/server/0')
    await page.getByTestId('server-editor').waitFor()
    await page.getByTestId('server-name-input').fill('no key')
    await page.getByTestId('server-ip-input').fill('127.0.0.1')
    await page.getByTestId('server-port-input').fill('0')
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/servers/0') && r.request().method() === 'PUT')
    await page.getByTestId('server-save').click()
    assert.equal((await reply).status(), 400)
    await until(() => dialogs.length === 1, 10_000, 'the alert')
    // Both field messages of the validation reply.
    assert.match(dialogs[0].message, /port must be greater than 0/)
    assert.match(dialogs[0].message, /api_key is required/)
    assert.equal(new URL(page.url()).pathname, '/server/0')
    assert.equal(await page.getByTestId('server-name-input').inputValue(), 'no key')
    assert.equal((await svc.api('GET', '/servers')).body, null)
  } finally {
    await page.close()
  }
})
