// Drives the profile pages (/profile, /profile/edit/:id) in Debian's
// Chromium against the real service: profiles made with the builder and by
// hand and read back over the API, a builder edit that keeps the command's
// layout, the alerts and the fields they point at, refused saves, the
// application choice and the editor height. Only the settings routes, which
// the service does not have yet, are answered by the test.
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

async function profileByName(name) {
  const list = (await svc.api('GET', '/profiles')).body ?? []
  return list.find((e) => e.profile?.name === name)
}

async function createProfile(profile) {
  const res = await svc.api('POST', '/profiles', { application: null, ...profile })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  return (await profileByName(profile.name)).id
}

// A page with every browser dialog recorded and accepted. `settings`
// answers GET /settings; `heights` collects the bodies of the editor-height
// preference, answered with `heightStatus` (the service has no such route
// yet when this is left out).
async function newPage({ settings = null, heights = null, heightStatus = 201, locale = null } = {}) {
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    await d.accept()
  })
  if (locale) await page.addInitScript((code) => localStorage.setItem('morvo_locale', code), locale)
  if (settings) {
    await page.route('**/api/settings', (r) => r.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify(settings) }))
  }
  if (heights) {
    await page.route('**/api/settings/profiles_editor/text_editor/height', (r) => {
      heights.push(JSON.parse(r.request().postData() ?? 'null'))
      return r.fulfill({ status: heightStatus, body: '' })
    })
  }
  return { page, dialogs }
}

const commandText = (page) => page.getByTestId('profile-command-content').textContent()
const alertTexts = (page) => page.getByTestId('profile-alert-text').allTextContents()

async function newProfilePage(page, type) {
  await svc.open(page, '/profile/edit/0')
  await page.getByTestId('profile-type-dialog').waitFor()
  await page.getByTestId(`profile-type-${type}`).click()
  await page.getByTestId('profile-editor').waitFor()
}

// Types a command into the (empty) code editor.
async function typeCommand(page, text) {
  await page.getByTestId('profile-command-content').click()
  await page.keyboard.type(text)
}

test('a profile made with the builder is saved with its command and type, and an alert leads to its field', async () => {
  const { page, dialogs } = await newPage()
  try {
    await newProfilePage(page, 'constructor')
    // The empty form writes the command of an input and an output.
    assert.equal(await commandText(page), 'ffmpeg -y -hide_banner -i ${i} ${o}')
    await page.getByTestId('profile-name-input').fill('  built  ')

    await page.getByTestId('builder-videoCodec').selectOption('libx264')
    await page.getByTestId('builder-card-encoder').waitFor()
    await page.getByTestId('builder-bitrateMode').selectOption('vbr')
    await page.getByTestId('builder-targetBitrate').fill('4M')
    await page.getByTestId('builder-maxrate').fill('2M')
    await page.getByTestId('builder-frameSize').selectOption('1280x720')
    await page.getByTestId('builder-gop').fill('50')
    await page.getByTestId('builder-fps').selectOption('25')
    await page.getByTestId('builder-re').check()
    await page.getByTestId('builder-audioCodec').selectOption('aac')
    await page.getByTestId('builder-audioBitrate').fill('128k')
    const want = 'ffmpeg -y -hide_banner -re -i ${i} -c:v libx264 -s 1280x720 -r 25 -g 50 -b:v 4M -maxrate 2M -c:a aac -b:a 128k ${o}'
    await until(async () => (await commandText(page)) === want, 10_000, 'the generated command')

    // Errors come first; the maximum rate below the bitrate marks its field.
    const texts = await alertTexts(page)
    assert.equal(texts[0], '@ -maxrate - The maximum rate 2M is below the target bitrate 4M.')
    assert.equal(await page.getByTestId('profile-alert').first().getAttribute('data-severity'), 'error')
    assert.match(await page.getByTestId('builder-maxrate').getAttribute('class'), /mark-error/)
    assert.doesNotMatch(await page.getByTestId('builder-targetBitrate').getAttribute('class'), /mark-/)
    // Activating the alert (here with Enter) focuses the field.
    await page.getByTestId('profile-alert').first().focus()
    await page.keyboard.press('Enter')
    await until(() => page.evaluate(() => document.activeElement?.id === 'profile-validation-field-maxrate'), 15_000, 'the focused field')
    // Fixing it removes the alert and the mark.
    await page.getByTestId('builder-maxrate').fill('6M')
    await until(async () => !(await alertTexts(page)).some((x) => x.includes('-maxrate -')), 15_000, 'the alert gone')
    assert.doesNotMatch(await page.getByTestId('builder-maxrate').getAttribute('class'), /mark-error/)
    const command = await commandText(page)

    await page.getByTestId('profile-save').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.deepEqual(dialogs, [])
    const saved = await profileByName('built')
    assert.ok(saved, 'the profile was created under its trimmed name')
    assert.equal(saved.profile.command, command)
    assert.equal(saved.profile.profile_type, 'constructor')
    assert.equal(saved.profile.application, null)

    // The list shows it as a constructor profile.
    const row = page.getByTestId('profile-row').filter({ hasText: 'built' })
    await row.waitFor()
    assert.equal(await row.getByTestId('profile-type').getAttribute('data-type'), 'constructor')
  } finally {
    await page.close()
  }
})

test('a profile written by hand is validated as it is typed and saved with its application', async () => {
  const settings = {
    version: 'test',
    main_application: '/usr/bin/ffmpeg',
    alternative_applications: [{ id: 3, path: '/opt/ffmpeg6/ffmpeg' }],
  }
  const { page, dialogs } = await newPage({ settings })
  try {
    await newProfilePage(page, 'manual')
    assert.deepEqual(await page.getByTestId('profile-application').locator('option').allTextContents(), ['/usr/bin/ffmpeg', '/opt/ffmpeg6/ffmpeg'])
    await page.getByTestId('profile-name-input').fill('by hand')
    assert.deepEqual(await alertTexts(page), ['The command is empty.'])
    await typeCommand(page, 'ffmpeg -i ${i} -c:v copy -vf yadif ${o}')
    await until(async () => (await alertTexts(page)).some((x) => x.startsWith('@ -filter:v - The deinterlace filter yadif')), 15_000, 'the live alert')
    // Without a form beside them the alerts lead nowhere.
    assert.equal(await page.getByTestId('profile-alert').first().getAttribute('role'), 'alert')

    await page.getByTestId('profile-application').selectOption({ label: '/opt/ffmpeg6/ffmpeg' })
    // A command with errors is saved anyway.
    await page.getByTestId('profile-save').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.deepEqual(dialogs, [])
    const saved = await profileByName('by hand')
    assert.equal(saved.profile.command, 'ffmpeg -i ${i} -c:v copy -vf yadif ${o}')
    assert.equal(saved.profile.application, 3)
    assert.equal(saved.profile.profile_type, 'manual')
    assert.deepEqual(saved.profile.variable.Variable.map((v) => v.desc), ['i', 'o'])
  } finally {
    await page.close()
  }
})

test('the builder keeps a multi-line command\u2019s layout when it changes one value', async () => {
  const command = 'ffmpeg -y -hide_banner \\\n  -i ${i} \\\n  -c:v libx264 -preset veryfast -crf 23 -g 50 \\\n  -c:a aac -b:a 128k \\\n  -f mpegts ${o}'
  const id = await createProfile({ name: 'layout', command, profile_type: 'constructor' })
  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, `/profile/edit/${id}`)
    await page.getByTestId('profile-constructor').waitFor()
    await until(async () => (await page.getByTestId('builder-crfValue').inputValue()) === '23', 10_000, 'the parsed form')
    assert.equal(await page.getByTestId('builder-preset').inputValue(), 'veryfast')
    await page.getByTestId('builder-crfValue').fill('20')
    const want = command.replace('-crf 23', '-crf 20')
    await until(async () => (await page.getByTestId('profile-command').locator('.cm-line').allTextContents()).join('\n') === want, 15_000, 'the command with its lines')
    await page.getByTestId('profile-save').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.deepEqual(dialogs, [])
    // Saving gives the profile a new id; the name finds it.
    const saved = await profileByName('layout')
    assert.equal(saved.profile.command, want)
    assert.equal(saved.profile.profile_type, 'constructor')
  } finally {
    await page.close()
  }
})

test('only alerts whose field the form shows lead to it', async () => {
  // Copied video: the form shows the GOP but no frame size.
  const id = await createProfile({ name: 'copied', command: 'ffmpeg -y -hide_banner -i ${i} -c:v copy -s 1280x720 -g 50 ${o}', profile_type: 'constructor' })
  const { page } = await newPage()
  try {
    await svc.open(page, `/profile/edit/${id}`)
    await page.getByTestId('profile-constructor').waitFor()
    const size = page.locator('[data-testid="profile-alert"][data-id="copy_video_size"]')
    const gop = page.locator('[data-testid="profile-alert"][data-id="copy_gop"]')
    await gop.waitFor()
    assert.equal(await page.getByTestId('builder-frameSize').count(), 0)
    assert.equal(await size.getAttribute('role'), 'alert')
    await until(async () => (await gop.getAttribute('role')) === 'button', 15_000, 'the GOP alert as a button')
    assert.match(await page.getByTestId('builder-gop').getAttribute('class'), /mark-warning/)
    await gop.click()
    await until(() => page.evaluate(() => document.activeElement?.id === 'profile-validation-field-gop'), 15_000, 'the focused GOP field')
  } finally {
    await page.close()
  }
})

test('a save that the service refuses alerts and keeps what was typed', async () => {
  await createProfile({ name: 'Taken', command: 'ffmpeg -i ${i} ${o}' })
  const cases = [
    // Another profile has the name (after trimming, ignoring case).
    { name: ' taken ', command: 'ffmpeg -i ${i} -f null -', message: 'profile with this name already exists' },
    // No command: the field message of the validation.
    { name: 'no command', command: '', message: /command/ },
  ]
  for (const c of cases) {
    const { page, dialogs } = await newPage()
    try {
      await newProfilePage(page, 'manual')
      await page.getByTestId('profile-name-input').fill(c.name)
      if (c.command) await typeCommand(page, c.command)
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/profiles/0') && r.request().method() === 'PUT')
      await page.getByTestId('profile-save').click()
      assert.equal((await reply).status(), 400)
      await until(() => dialogs.length === 1, 10_000, 'the alert')
      assert.equal(dialogs[0].type, 'alert')
      if (typeof c.message === 'string') assert.equal(dialogs[0].message, c.message)
      else assert.match(dialogs[0].message, c.message)
      assert.equal(new URL(page.url()).pathname, '/profile/edit/0')
      assert.equal(await page.getByTestId('profile-name-input').inputValue(), c.name)
      assert.equal(await commandText(page), c.command)
    } finally {
      await page.close()
    }
  }
  const names = ((await svc.api('GET', '/profiles')).body ?? []).map((e) => e.profile.name)
  assert.equal(names.filter((n) => n.trim().toLowerCase() === 'taken').length, 1)
})

test('alerts follow the interface language', async () => {
  const { page } = await newPage({ locale: 'ru' })
  try {
    await newProfilePage(page, 'manual')
    await typeCommand(page, 'ffmpeg -i ${i} -c:v libx264 -b:v 4M -maxrate 2M ${o}')
    const ru = '@ -maxrate - Максимальный битрейт 2M меньше целевого битрейта 4M.'
    await until(async () => (await alertTexts(page)).includes(ru), 15_000, 'the Russian alert')
    assert.match(await page.getByTestId('profile-alert-hint').first().textContent(), /Задайте -maxrate/)
    // Switching the language recomputes them.
    await page.getByTestId('locale').first().selectOption('en')
    await until(async () => (await alertTexts(page)).includes('@ -maxrate - The maximum rate 2M is below the target bitrate 4M.'), 15_000, 'the English alert')
  } finally {
    await page.close()
  }
})

test('the text editor starts at the stored height and saves a new one', async () => {
  const id = await createProfile({ name: 'tall', command: 'ffmpeg -i ${i} ${o}' })
  const heights = []
  const settings = { version: 'test', client_interfaces: { profiles_editor: { show_visual_editor: false, editor_height: 300 } } }
  const { page, dialogs } = await newPage({ settings, heights })
  const boxHeight = async () => Math.round((await page.getByTestId('profile-command').boundingBox()).height)
  try {
    await svc.open(page, `/profile/edit/${id}`)
    await page.getByTestId('profile-manual').waitFor()
    assert.equal(await boxHeight(), 300)
    const handle = page.getByTestId('profile-command-resize')
    await handle.scrollIntoViewIfNeeded()
    const box = await handle.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 120, { steps: 5 })
    await page.mouse.up()
    await until(() => heights.length === 1, 15_000, 'the height preference')
    assert.ok(Number.isInteger(heights[0].height) && Math.abs(heights[0].height - 420) <= 2, JSON.stringify(heights))
    // Kept in the settings store: the next editor starts at it.
    await page.getByTestId('sidebar').first().getByRole('link', { name: 'Profiles' }).click()
    await page.getByTestId('profiles-page').waitFor()
    await page.getByTestId('profile-row').filter({ hasText: 'tall' }).getByTestId('profile-edit').click()
    await page.getByTestId('profile-manual').waitFor()
    assert.equal(await boxHeight(), heights[0].height)
    assert.deepEqual(dialogs, [])
  } finally {
    await page.close()
  }

  // Without the preference route (the service has none yet) the page goes
  // on working and keeps its height.
  const second = await newPage()
  try {
    await svc.open(second.page, `/profile/edit/${id}`)
    await second.page.getByTestId('profile-manual').waitFor()
    const handle = second.page.getByTestId('profile-command-resize')
    await handle.scrollIntoViewIfNeeded()
    const box = await handle.boundingBox()
    const sent = second.page.waitForRequest((r) => r.url().endsWith('/api/settings/profiles_editor/text_editor/height'))
    await second.page.mouse.move(box.x + 5, box.y + box.height / 2)
    await second.page.mouse.down()
    await second.page.mouse.move(box.x + 5, box.y + box.height / 2 + 60, { steps: 3 })
    await second.page.mouse.up()
    await sent
    await second.page.getByTestId('profile-name-input').fill('tall two')
    await second.page.getByTestId('profile-save').click()
    await second.page.waitForURL(`${svc.url}/profile`)
    assert.deepEqual(second.dialogs, [])
    assert.ok(await profileByName('tall two'))
  } finally {
    await second.page.close()
  }
})

test('the list leaves out the profiles of direct streams, and an existing profile can be deleted', async () => {
  const stream = await svc.api('POST', '/processes', {
    name: 'direct one',
    is_direct_profile: true,
    direct_command: 'ffmpeg -f lavfi -i testsrc -f null -',
    restart_time: -1,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
  })
  assert.equal(stream.status, 201, JSON.stringify(stream.body))
  const all = (await svc.api('GET', '/profiles')).body
  assert.ok(all.some((e) => e.profile.name.startsWith('PROFILE FOR ')), 'the service keeps a hidden profile')
  const id = await createProfile({ name: 'doomed', command: 'ffmpeg -i ${i} ${o}' })

  const { page, dialogs } = await newPage()
  try {
    await svc.open(page, '/profile')
    await page.getByTestId('profile-row').filter({ hasText: 'doomed' }).waitFor()
    const names = await page.getByTestId('profile-name').allTextContents()
    assert.ok(!names.some((n) => n.startsWith('PROFILE FOR ')), names.join())
    await page.getByTestId('profile-row').filter({ hasText: 'doomed' }).getByTestId('profile-edit').click()
    await page.getByTestId('profile-editor').waitFor()
    assert.equal(await page.getByTestId('profile-type-dialog').count(), 0, 'an existing profile keeps its type')
    await page.getByTestId('profile-delete').click()
    await page.waitForURL(`${svc.url}/profile`)
    assert.equal(dialogs.length, 1)
    assert.equal(dialogs[0].type, 'confirm')
    assert.equal(dialogs[0].message, 'Do you want to delete this profile? doomed')
    assert.equal((await svc.api('GET', `/profiles/${id}`)).body, null)

    // A profile that does not exist shows no form.
    await page.goto(`${svc.url}/profile/edit/999999`)
    await page.getByTestId('item-missing').waitFor()
    assert.equal(await page.getByTestId('profile-editor').count(), 0)
  } finally {
    await page.close()
  }
})
