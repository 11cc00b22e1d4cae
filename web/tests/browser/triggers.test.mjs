// Drives the trigger pages (/trigger, /trigger/:id) in Debian's Chromium
// against the real service: a custom trigger made, changed and deleted,
// the stream boxes that attach and detach it (read back over the API), the
// built-in trigger that only lets its streams be changed, and a refused
// save.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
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

async function createStream(name) {
  const res = await svc.api('POST', '/processes', {
    name,
    profile: 1,
    is_active: false,
    restart_time: -1,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
  })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return res.body.id ?? ((await svc.api('GET', '/processes')).body.find((s) => s.name === name)).id
}

async function customTrigger(name) {
  const list = (await svc.api('GET', '/triggers/list')).body
  const entry = list.find((tr) => tr.name === name && !tr.static)
  if (!entry) return undefined
  return (await svc.api('GET', `/triggers/${entry.id}`)).body.custom_triggers[0]
}

const seted = async (triggerId, streamId) => (await svc.api('GET', `/triggers/${triggerId}/channels`)).body.find((c) => c.id === streamId)?.seted

test('a custom trigger is created, changed and deleted', async () => {
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/trigger')
    await page.getByTestId('trigger-row').first().waitFor()
    await page.getByTestId('add-trigger').click()
    await page.getByTestId('trigger-editor').waitFor()
    assert.equal(await page.getByTestId('trigger-save').textContent(), 'Create')
    assert.equal(await page.getByTestId('trigger-channels').count(), 0, 'a new trigger has no stream list')
    await page.getByTestId('trigger-name-input').fill('frozen picture')
    // The text's label follows the switch.
    const label = () => page.locator('label', { has: page.getByTestId('trigger-text') }).textContent()
    assert.match(await label(), /Substring match/)
    await page.getByTestId('trigger-regular').check()
    assert.match(await label(), /Regular expression/)
    await page.getByTestId('trigger-text').fill('frame=\\s+0 ')
    await page.getByTestId('trigger-save').click()
    await page.waitForURL(`${svc.url}/trigger`)
    const made = await customTrigger('frozen picture')
    assert.ok(made && made.id >= 100, JSON.stringify(made))
    assert.deepEqual({ text: made.text, regular: made.regular }, { text: 'frame=\\s+0 ', regular: true })

    // Changed: the same id, the new text.
    await page.getByTestId('trigger-row').filter({ hasText: 'frozen picture' }).getByTestId('trigger-edit').click()
    await page.getByTestId('trigger-editor').waitFor()
    await until(async () => (await page.getByTestId('trigger-text').inputValue()) === 'frame=\\s+0 ', 10_000, 'the loaded trigger')
    assert.equal(await page.getByTestId('trigger-regular').isChecked(), true)
    assert.equal(await page.getByTestId('trigger-save').textContent(), 'Save')
    await page.getByTestId('trigger-regular').uncheck()
    await page.getByTestId('trigger-text').fill('Connection refused')
    await page.getByTestId('trigger-save').click()
    await page.waitForURL(`${svc.url}/trigger`)
    const changed = await customTrigger('frozen picture')
    assert.deepEqual(changed, { id: made.id, name: 'frozen picture', text: 'Connection refused', regular: false })

    // Deleted after the confirmation.
    await page.getByTestId('trigger-row').filter({ hasText: 'frozen picture' }).getByTestId('trigger-delete').click()
    await until(async () => (await page.getByTestId('trigger-row').filter({ hasText: 'frozen picture' }).count()) === 0, 10_000, 'the row gone')
    assert.equal(await customTrigger('frozen picture'), undefined)
    assert.deepEqual(dialogs.map((d) => d.type), ['confirm'])
    assert.match(dialogs[0].message, /frozen picture$/)
  } finally {
    await page.close()
  }
})

test('the stream boxes attach and detach a trigger', async () => {
  const a = await createStream('cam a')
  const b = await createStream('cam b')
  const add = await svc.api('POST', '/triggers/0', { id: 0, name: 'eof', text: 'End of file', regular: false })
  assert.equal(add.status, 201)
  const tid = (await customTrigger('eof')).id
  assert.equal((await svc.api('POST', `/triggers/${tid}/channels/${b}/set`)).status, 201)

  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, `/trigger/${tid}`)
    const boxA = page.getByTestId(`trigger-channel-${a}`)
    const boxB = page.getByTestId(`trigger-channel-${b}`)
    await boxA.waitFor()
    assert.equal(await boxA.isChecked(), false)
    assert.equal(await boxB.isChecked(), true)

    await boxA.click()
    await until(() => boxA.isChecked(), 10_000, 'box a ticked')
    assert.equal(await seted(tid, a), true)
    await boxB.click()
    await until(async () => !(await boxB.isChecked()), 10_000, 'box b cleared')
    assert.equal(await seted(tid, b), false)
    assert.deepEqual((await svc.api('GET', `/processes/${a}`)).body.triggers.custom_triggers_id, [tid])
    await boxA.click()
    await until(async () => !(await boxA.isChecked()), 10_000, 'box a cleared')
    assert.equal(await seted(tid, a), false)

    // A stream deleted meanwhile: the service refuses, the box stays as it was.
    assert.equal((await svc.api('DELETE', `/processes/${b}`)).status, 204)
    const refused = page.waitForResponse((r) => r.url().endsWith(`/channels/${b}/set`))
    await boxB.click()
    assert.equal((await refused).status(), 400)
    await until(async () => (await boxB.isDisabled()) === false, 15_000, 'box b usable again')
    assert.equal(await boxB.isChecked(), false)
    assert.deepEqual(dialogs, [])
  } finally {
    await page.close()
  }
})

test('a built-in trigger cannot be renamed or deleted, and its streams can be changed', async () => {
  const s = await createStream('cam static')
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/trigger')
    const row = page.locator('[data-testid="trigger-row"][data-static="true"]')
    await row.first().waitFor()
    assert.equal(await row.getByTestId('trigger-delete').count(), 0, 'no delete for a built-in trigger')
    const id = Number(await row.first().getByTestId('trigger-id').textContent())
    const name = await row.first().getByTestId('trigger-name').textContent()

    await row.first().getByTestId('trigger-edit').click()
    await page.getByTestId('trigger-built-in').waitFor()
    const nameInput = page.getByTestId('trigger-name-input')
    assert.equal(await nameInput.inputValue(), name)
    assert.equal(await nameInput.getAttribute('readonly'), '')
    await nameInput.pressSequentially('x')
    assert.equal(await nameInput.inputValue(), name)
    assert.equal(await page.getByTestId('trigger-regular').count(), 0)
    assert.equal(await page.getByTestId('trigger-text').count(), 0)

    const box = page.getByTestId(`trigger-channel-${s}`)
    await box.click()
    await until(() => box.isChecked(), 10_000, 'the box ticked')
    assert.equal(await seted(id, s), true)
    assert.deepEqual((await svc.api('GET', `/processes/${s}`)).body.triggers.static_triggers_id, [id])

    // Saving changes nothing of the built-in trigger.
    await page.getByTestId('trigger-save').click()
    await page.waitForURL(`${svc.url}/trigger`)
    const list = (await svc.api('GET', '/triggers/list')).body
    assert.deepEqual(list.filter((tr) => tr.static).find((tr) => tr.id === id), { id, name, static: true })
    assert.equal(list.filter((tr) => tr.name === name).length, 1)
    assert.deepEqual(dialogs, [])
  } finally {
    await page.close()
  }
})

test('a refused save alerts and keeps what was typed', async () => {
  const { page, dialogs } = await newPage()
  // The service refuses only a body it cannot read, which this page never
  // sends; the refusal is the service's plain-text answer, given here.
  await page.route('**/api/triggers/0', (r) =>
    r.request().method() === 'POST'
      ? r.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'invalid trigger body\n' })
      : r.fallback(),
  )
  try {
    await svc.open(page, '/trigger/0')
    await page.getByTestId('trigger-editor').waitFor()
    await page.getByTestId('trigger-name-input').fill('kept')
    await page.getByTestId('trigger-text').fill('typed text')
    await page.getByTestId('trigger-save').click()
    await until(() => dialogs.length === 1, 10_000, 'the alert')
    assert.deepEqual(dialogs, [{ type: 'alert', message: 'invalid trigger body' }])
    assert.equal(new URL(page.url()).pathname, '/trigger/0')
    assert.equal(await page.getByTestId('trigger-name-input').inputValue(), 'kept')
    assert.equal(await page.getByTestId('trigger-text').inputValue(), 'typed text')
    assert.equal(await customTrigger('kept'), undefined)
  } finally {
    await page.close()
  }
})
