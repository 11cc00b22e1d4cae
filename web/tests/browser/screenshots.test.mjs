// Every page in light and dark theme on a wide (1400x900) and a narrow
// (390x844) screen, against the real service with a stream, a child server
// and a file area: the page never scrolls sideways (wide tables scroll in
// their own box), and no card lets its text run out of it. The screenshots
// go to build/screenshots (FFV_SCREENSHOTS overrides it) for a look.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { MISSING } from './pending.mjs'
import { launchBrowser, startService } from './service.mjs'

const OUT = process.env.FFV_SCREENSHOTS ?? resolve(import.meta.dirname, '../../../build/screenshots')
const SCREENS = [
  { name: 'wide', width: 1400, height: 900 },
  { name: 'narrow', width: 390, height: 844 },
]

let svc
let browser
let area
let streamId

before(async () => {
  area = mkdtempSync(join(tmpdir(), 'ffv-ui-shots-'))
  mkdirSync(join(area, 'recordings with a rather long folder name'))
  writeFileSync(join(area, 'channel-one-main-output-1080p-recording.ts'), 'x'.repeat(5000))
  svc = await startService({ directory_show: true, working_directory: area, directory: area })
  browser = await launchBrowser()
  const res = await svc.api('POST', '/processes', {
    name: 'A stream with a long name that has to wrap somewhere',
    profile: 1,
    is_active: false,
    restart_time: -1,
    actions: { process_actions: [] },
    variables_value: { variables_values: [] },
  })
  assert.equal(res.status, 201, JSON.stringify(res.body))
  streamId = (await svc.api('GET', '/processes')).body[0].id
  if (!('servers' in MISSING)) {
    await svc.api('PUT', '/servers/0', { name: 'Edge server in the other building', ip: '127.0.0.1', port: 9, api_key: 'k'.repeat(64) })
  }
})

after(async () => {
  await browser?.close()
  await svc?.stop()
  if (area) rmSync(area, { recursive: true, force: true })
})

// Sideways overflow on the page: the document wider than the screen, and
// every card (that is not a scroll box itself) whose content is wider than
// it, with a few words of what sticks out.
function overflow() {
  const problems = []
  const root = document.documentElement
  if (root.scrollWidth > window.innerWidth + 1) problems.push(`page ${root.scrollWidth}px wide`)
  for (const el of document.querySelectorAll('.card')) {
    const style = getComputedStyle(el)
    if (style.overflowX === 'auto' || style.overflowX === 'scroll') continue
    if (el.scrollWidth > el.clientWidth + 1) problems.push(`card "${el.textContent.trim().slice(0, 40)}" ${el.scrollWidth}>${el.clientWidth}`)
  }
  return problems
}

test('every page in both themes on a wide and a narrow screen', async () => {
  mkdirSync(OUT, { recursive: true })
  const pages = [
    { name: 'login', path: '/login', wait: 'login-form', anonymous: true },
    // The child's card comes with the first push of the server list (every
    // 2 s), not with the page's own replies: wait for both cards.
    { name: 'status', path: '/', wait: 'dashboard', cards: 2 },
    { name: 'dashboard', path: '/dashboard', wait: 'dashboard', cards: 2 },
    { name: 'streams', path: '/streams', wait: 'main' },
    { name: 'stream-editor', path: `/process/${streamId}`, wait: 'main' },
    { name: 'stream-log', path: `/log/${streamId}`, wait: 'main' },
    { name: 'profiles', path: '/profile', wait: 'main' },
    { name: 'triggers', path: '/trigger', wait: 'main' },
    { name: 'servers', path: '/server', wait: 'servers-page' },
    { name: 'server-editor', path: '/server/0', wait: 'server-editor' },
    { name: 'files', path: '/files', wait: 'files' },
    { name: 'settings-streams', path: '/settings', wait: 'settings-page' },
    { name: 'settings-system', path: '/settings', wait: 'settings-page', click: 'settings-tab-system' },
  ]
  const problems = []
  for (const dark of [false, true]) {
    for (const screen of SCREENS) {
      const page = await browser.context.newPage()
      await page.setViewportSize({ width: screen.width, height: screen.height })
      await page.addInitScript((value) => localStorage.setItem('morvo-streamer-dark-mode', value), String(dark))
      try {
        for (const p of pages) {
          if (p.anonymous) {
            await page.goto(`${svc.url}/login`)
            await page.evaluate(() => localStorage.removeItem('accessToken'))
            await page.goto(`${svc.url}${p.path}`)
          } else {
            await svc.open(page, p.path)
          }
          await (p.wait === 'main' ? page.locator('main') : page.getByTestId(p.wait).first()).waitFor()
          if (p.click) await page.getByTestId(p.click).click()
          if (p.cards) await page.getByTestId('server-card').nth(p.cards - 1).waitFor({ timeout: 15_000 })
          // Let the first pushes and replies arrive.
          await page.waitForLoadState('networkidle').catch(() => {})
          await page.waitForTimeout(300)
          const file = join(OUT, `${p.name}-${dark ? 'dark' : 'light'}-${screen.name}.png`)
          await page.screenshot({ path: file, fullPage: true })
          for (const what of await page.evaluate(overflow)) problems.push(`${p.name} ${dark ? 'dark' : 'light'} ${screen.name}: ${what}`)
        }
      } finally {
        await page.close()
      }
    }
  }
  assert.deepEqual(problems, [])
})
