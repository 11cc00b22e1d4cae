// Drives the built UI in Debian's Chromium: login page, login and logout,
// sidebar, theme and language switches, and that texts reach the page as
// text, never as markup.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium } from 'playwright-core'
import { startServer } from './static-server.mjs'

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium'
const ROOT = resolve(import.meta.dirname, '../../.output/public')
const TOKEN = 'hdr.claims.sig'
const USER = 'admin'
const PASSWORD = 'pa:ss<b>'

let server
let context
let profileDir
const seen = { auth: [], settings: [] }

function api(req, _body, url) {
  if (url.pathname === '/api/auth' && req.method === 'POST') {
    seen.auth.push(req.headers.authorization)
    const good = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`
    return req.headers.authorization === good
      ? { status: 200, body: TOKEN }
      : { status: 401, type: 'application/problem+json', body: '{"title":"Unauthorized"}\n' }
  }
  if (url.pathname === '/api/settings') {
    seen.settings.push(req.headers.authorization)
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return { status: 401, body: 'Unauthorized\n' }
    return { status: 201, type: 'application/json', body: JSON.stringify({ version: '1.0', directory_show: true }) + '\n' }
  }
  return null
}

before(async () => {
  assert.ok(existsSync(join(ROOT, 'index.html')), 'build the UI first: npm run build')
  assert.ok(existsSync(CHROMIUM), `no browser at ${CHROMIUM}`)
  server = await startServer(ROOT, api)
  profileDir = mkdtempSync(join(tmpdir(), 'ui-smoke-'))
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    locale: 'en-US',
    timeout: 60_000,
  })
  // The push channel is the service's; here it opens and stays silent.
  await context.routeWebSocket(/\/ws\//, () => {})
})

after(async () => {
  await context?.close()
  await server?.close()
  if (profileDir) rmSync(profileDir, { recursive: true, force: true })
})

test('login page renders with its controls and the focus in the user field', async () => {
  const page = await context.newPage()
  await page.goto(`${server.url}/login`)
  await page.getByTestId('login-form').waitFor()
  assert.equal(await page.locator('input[name=user]').evaluate((el) => el === document.activeElement), true)
  assert.equal(await page.getByTestId('login-error').isVisible(), false)
  assert.equal(await page.getByTestId('locale').isVisible(), true)
  assert.equal(await page.getByTestId('theme').isVisible(), true)
  assert.deepEqual(await page.getByTestId('locale').locator('option').allTextContents(), ['EN', 'RU', 'SR', 'ES'])
  await page.close()
})

test('login, sidebar, theme, language and logout', async () => {
  const page = await context.newPage()
  await page.goto(`${server.url}/login`)
  await page.locator('input[name=user]').fill(USER)
  await page.locator('input[name=password]').fill('wrong')
  await page.getByRole('button', { name: 'Sign in' }).click()
  await page.getByTestId('login-error').waitFor()
  assert.equal(await page.locator('input[name=password]').inputValue(), 'wrong')

  // A password with a colon and markup characters goes whole after the first colon.
  await page.locator('input[name=password]').fill(PASSWORD)
  await page.getByRole('button', { name: 'Sign in' }).click()
  await page.waitForURL(`${server.url}/`)
  await page.getByTestId('sidebar').first().waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('accessToken')), TOKEN)
  assert.equal(seen.auth.at(-1), `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`)
  assert.equal(seen.settings.at(-1), `Bearer ${TOKEN}`)

  const sidebar = page.getByTestId('sidebar').first()
  const labels = (await sidebar.locator('.nav-item').allTextContents()).map((s) => s.trim())
  assert.deepEqual(labels, ['Status', 'Profiles', 'Streams', 'Servers', 'Triggers', 'Files', 'Settings', 'Log out'])
  assert.equal(await sidebar.locator('.nav-item-current').textContent(), 'Status')

  // The menu marks the entry of the page shown.
  await sidebar.getByText('Servers').click()
  await page.waitForURL(`${server.url}/server`)
  await page.getByTestId('servers-page').waitFor()
  assert.equal((await sidebar.locator('.nav-item-current').textContent()).trim(), 'Servers')

  await page.getByTestId('theme').first().click()
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
  assert.equal(await page.evaluate(() => localStorage.getItem('morvo-streamer-dark-mode')), 'true')

  await page.getByTestId('locale').first().selectOption('ru')
  await sidebar.getByText('Потоки').waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('morvo_locale')), 'ru')
  assert.match(await page.evaluate(() => document.cookie), /i18n_redirected=ru/)
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru')

  await page.reload()
  await sidebar.getByText('Потоки').waitFor()
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')

  await sidebar.getByText('Выйти').click()
  await page.waitForURL(`${server.url}/login`)
  assert.equal(await page.evaluate(() => localStorage.getItem('accessToken')), null)
  await page.close()
})

test('texts are rendered as text, never as markup', async () => {
  const page = await context.newPage()
  const evil = '/x/<img src=y onerror="window.__hit=1">'
  await page.goto(server.url + evil)
  const notFound = page.getByTestId('not-found')
  await notFound.waitFor()
  assert.match(await notFound.textContent(), /<img src=y onerror=/)
  assert.equal(await notFound.locator('img').count(), 0)
  assert.equal(await page.evaluate(() => window.__hit), undefined)
  await page.close()
})

test('on narrow screens the sidebar is a dialog that closes on navigation', async () => {
  const page = await context.newPage()
  await page.setViewportSize({ width: 420, height: 700 })
  await page.goto(`${server.url}/login`)
  await page.evaluate((tok) => {
    localStorage.clear()
    localStorage.setItem('accessToken', tok)
  }, TOKEN)
  await page.goto(`${server.url}/server`)
  const dialog = page.locator('dialog')
  assert.equal(await dialog.isVisible(), false)
  await page.getByTestId('menu-open').click()
  await dialog.locator('a[href="/profile"]').click()
  await page.waitForURL(`${server.url}/profile`)
  await dialog.waitFor({ state: 'hidden' })
  await page.evaluate(() => localStorage.clear())
  await page.close()
})

test('the first visit of the root detects the browser language and remembers it', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'ui-smoke-es-'))
  const es = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    locale: 'es-ES',
    timeout: 60_000,
  })
  try {
    const page = await es.newPage()
    // Without a token the root leads on to the login, in the detected language.
    await page.goto(`${server.url}/`)
    await page.waitForURL(`${server.url}/login`)
    await page.getByRole('button', { name: 'Entrar' }).waitFor()
    assert.match(await page.evaluate(() => document.cookie), /i18n_redirected=es/)
    await page.goto(`${server.url}/login`)
    await page.getByRole('button', { name: 'Entrar' }).waitFor()
  } finally {
    await es.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
