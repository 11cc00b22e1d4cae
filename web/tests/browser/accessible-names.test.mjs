// Every control of the UI's pages has an accessible name, read from
// Chromium's accessibility tree against the real service: what a screen
// reader announces. The command editor is named by the label shown above it.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, startService, stream } from './service.mjs'

let svc
let browser

const CONTROLS = new Set([
  'button', 'link', 'textbox', 'searchbox', 'combobox', 'listbox', 'checkbox', 'switch', 'radio',
  'spinbutton', 'slider', 'menuitem', 'tab', 'option',
])

before(async () => {
  svc = await startService({
    process: [stream(1, 'plain', { group: 'news' })],
    triggers: [],
  })
  const direct = await svc.api('POST', '/processes', {
    name: 'direct',
    is_direct_profile: true,
    direct_command: 'ffmpeg -f lavfi -i testsrc -f null -',
    restart_time: -1,
    actions: { process_actions: [{ action: 0, cron_time: '* * * * *' }] },
    variables_value: { variables_values: [] },
  })
  assert.equal(direct.status, 201, JSON.stringify(direct.body))
  svc.directId = direct.body.id
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await svc?.stop()
})

// The controls of the page without a name: "role (html tag)" each.
async function unnamed(page) {
  const cdp = await page.context().newCDPSession(page)
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree')
    return nodes
      .filter((n) => !n.ignored && CONTROLS.has(n.role?.value) && !String(n.name?.value ?? '').trim())
      .map((n) => `${n.role.value} ${JSON.stringify(n.properties?.map((p) => p.name) ?? [])}`)
  } finally {
    await cdp.detach()
  }
}

test('every control of every page has an accessible name', async () => {
  const pages = [
    ['/dashboard', 'server-card'],
    ['/streams', 'stream-table'],
    ['/process/1', 'process-editor'],
    [`/process/${svc.directId}`, 'command-editor-content'],
    ['/log/1', 'log-page'],
    ['/profile', 'profile-row'],
    ['/profile/edit/1', 'profile-command-content'],
    ['/server', 'servers-page'],
    ['/trigger', 'triggers-page'],
    ['/trigger/0', 'trigger-editor'],
    ['/files', 'files-page'],
    ['/settings', 'settings-page'],
  ]
  const page = await browser.context.newPage()
  try {
    const missing = []
    for (const [path, ready] of pages) {
      await svc.open(page, path)
      await page.getByTestId(ready).first().waitFor({ timeout: 15_000 })
      await page.waitForLoadState('networkidle')
      for (const what of await unnamed(page)) missing.push(`${path}: ${what}`)
    }
    assert.deepEqual(missing, [])
  } finally {
    await page.close()
  }
})

test('the command editor is named by its visible label', async () => {
  const page = await browser.context.newPage()
  try {
    for (const [path, testid, label] of [
      [`/process/${svc.directId}`, 'command-editor-content', 'ffmpeg command'],
      ['/profile/edit/1', 'profile-command-content', 'ffmpeg command'],
    ]) {
      await svc.open(page, path)
      const editor = page.getByRole('textbox', { name: label, exact: true })
      await editor.waitFor({ timeout: 15_000 })
      assert.equal(await editor.getAttribute('data-testid'), testid, path)
    }
  } finally {
    await page.close()
  }
})
