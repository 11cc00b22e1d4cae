// Login, logout and the stored preferences against the real service: its
// own login route, its tokens and its refusals.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, startService } from './service.mjs'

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

test('without a token every page lands on the login; a wrong password stores nothing', async () => {
  const page = await browser.context.newPage()
  // Each page's first API call meets 401 and leads to the login.
  for (const path of ['/streams', '/process/0', '/process/0?direct=1', '/log/1', '/report/1', '/server', '/server/1', '/files', '/settings', '/dashboard']) {
    await page.goto(`${svc.url}${path}`)
    await page.waitForURL(`${svc.url}/login`)
  }
  // The root sends the visitor to the login before any request is refused.
  const errors = []
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  await page.goto(`${svc.url}/`)
  await page.waitForURL(`${svc.url}/login`)
  await page.getByTestId('login-form').waitFor()
  assert.deepEqual(errors, [])
  await page.locator('input[name=user]').fill(svc.user)
  await page.locator('input[name=password]').fill('wrong')
  await page.getByRole('button', { name: 'Sign in' }).click()
  await page.getByTestId('login-error').waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('accessToken')), null)
  assert.equal(page.url(), `${svc.url}/login`)
  await page.close()
})

test('the right password lands on the root with the token; logout removes it', async () => {
  const page = await browser.context.newPage()
  await page.goto(`${svc.url}/login`)
  await page.locator('input[name=user]').fill(svc.user)
  // The configured password holds a colon and markup characters.
  await page.locator('input[name=password]').fill(svc.password)
  await page.getByRole('button', { name: 'Sign in' }).click()
  await page.waitForURL(`${svc.url}/`)
  const token = await page.evaluate(() => localStorage.getItem('accessToken'))
  assert.match(token, /^[\w-]+\.[\w-]+\.[\w-]+$/)
  const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString())
  assert.equal(claims.username, svc.user)
  // The token is the service's: the stream list answers it.
  const res = await fetch(`${svc.url}/api/processes`, { headers: { Authorization: `Bearer ${token}` } })
  assert.equal(res.status, 200)

  await page.getByTestId('sidebar').first().getByText('Log out').click()
  await page.waitForURL(`${svc.url}/login`)
  assert.equal(await page.evaluate(() => localStorage.getItem('accessToken')), null)
  await page.goto(`${svc.url}/streams`)
  await page.waitForURL(`${svc.url}/login`)
  await page.close()
})

test('theme and language survive a reload', async () => {
  const page = await browser.context.newPage()
  await svc.open(page, '/streams')
  const sidebar = page.getByTestId('sidebar').first()
  await sidebar.waitFor()
  const before = await page.evaluate(() => document.documentElement.dataset.theme)
  await page.getByTestId('theme').first().click()
  const flipped = before === 'dark' ? 'light' : 'dark'
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), flipped)
  await page.getByTestId('locale').first().selectOption('sr')
  await page.reload()
  await sidebar.waitFor()
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), flipped)
  assert.equal(await page.evaluate(() => localStorage.getItem('morvo_locale')), 'sr')
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'sr')
  await page.getByTestId('locale').first().selectOption('en')
  await page.close()
})
