// The real service for the browser tests: the executable built by the test
// build (FFV_BINARY overrides it), on a loopback port of its own, with a
// configuration and database in a temporary directory. It serves the UI
// compiled into it, so the UI must be built before the executable.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium } from 'playwright-core'

export const BINARY = process.env.FFV_BINARY ?? resolve(import.meta.dirname, '../../../build/test/ff-velmarr')
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium'

// A tag in every ffmpeg command line of the tests, so that stop() can make
// sure none outlives its service.
export const FFMPEG_TAG = `ffv-ui-${process.pid}`

// A profile whose ffmpeg runs until stopped, printing its progress lines.
export function ffmpegCommand(seconds = 600) {
  return (
    `ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=5 -t ${seconds} ` +
    `-metadata title=${FFMPEG_TAG} -f null -`
  )
}

// A stream description for the configuration: inactive, on profile 1, here.
export function stream(id, name, extra = {}) {
  return { id, name, group: '', profile: 1, is_active: false, restart_time: 0, server_id: 0, ...extra }
}

async function freePort() {
  return new Promise((done, fail) => {
    const srv = createServer()
    srv.once('error', fail)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => done(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls `check` (async, truthy when done) until it holds or `ms` pass.
export async function until(check, ms = 15_000, what = 'condition') {
  const deadline = Date.now() + ms
  let last
  while (Date.now() < deadline) {
    try {
      last = await check()
      if (last) return last
    } catch (err) {
      last = err
    }
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`)
}

// Starts the service. `config` is merged over a minimal configuration
// (user, password, database, listen address, one ffmpeg profile with id 1).
export async function startService(config = {}) {
  if (!existsSync(BINARY)) throw new Error(`no service executable at ${BINARY}: build it first`)
  const dir = mkdtempSync(join(tmpdir(), 'ffv-ui-'))
  const port = await freePort()
  const user = 'admin'
  const password = 'pa:ss<b>'
  const conf = {
    user,
    password,
    db_path: join(dir, 'db.sqlite'),
    listen: `127.0.0.1:${port}`,
    application: 'ffmpeg',
    start_delay: 0,
    process: [],
    profiles: [{ id: 1, profile: { name: 'testcard', command: ffmpegCommand(), application: null, variable: null } }],
    ...config,
  }
  const confPath = join(dir, 'config.json')
  writeFileSync(confPath, JSON.stringify(conf, null, 2))
  const out = []
  const url = `http://127.0.0.1:${port}`
  let child
  let exited

  // Starts the executable on the configuration and waits until it answers.
  async function launch() {
    child = spawn(BINARY, [confPath], { stdio: ['ignore', 'pipe', 'pipe'] })
    child.stdout.on('data', (d) => out.push(d))
    child.stderr.on('data', (d) => out.push(d))
    exited = new Promise((r) => child.once('exit', r))
    try {
      await until(async () => {
        if (child.exitCode !== null) throw new Error('exited')
        const res = await fetch(`${url}/login`)
        return res.ok
      }, 30_000, 'the service to answer')
    } catch (err) {
      child.kill('SIGKILL')
      throw new Error(`service did not start: ${err.message}\n${Buffer.concat(out).toString()}`)
    }
  }

  // SIGTERM, and SIGKILL when it has not ended within 10 seconds.
  async function terminate() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGCONT')
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
      await exited
      clearTimeout(timer)
    }
  }

  await launch()

  let token = null
  const svc = {
    url,
    dir,
    user,
    password,
    configPath: confPath,
    output: () => Buffer.concat(out).toString(),
    config: () => JSON.parse(readFileSync(confPath, 'utf8')),
    async token() {
      if (token) return token
      const basic = Buffer.from(`${user}:${password}`).toString('base64')
      const res = await fetch(`${url}/api/auth`, { method: 'POST', headers: { Authorization: `Basic ${basic}` } })
      if (!res.ok) throw new Error(`login: ${res.status}`)
      token = await res.text()
      return token
    },
    // A REST call with the login token; the parsed JSON body when there is
    // one, else the text, with the status.
    async api(method, path, body) {
      const headers = { Authorization: `Bearer ${await svc.token()}` }
      if (body !== undefined) headers['Content-Type'] = 'application/json'
      const res = await fetch(`${url}/api${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      const text = await res.text()
      let parsed = text
      try {
        parsed = JSON.parse(text)
      } catch {
        // not JSON: the text itself
      }
      return { status: res.status, body: parsed }
    },
    // Opens `path` in `page` already logged in (the token stored as the
    // login page stores it).
    async open(page, path) {
      const t = await svc.token()
      await page.addInitScript((value) => {
        if (!globalThis.localStorage.getItem('accessToken')) globalThis.localStorage.setItem('accessToken', value)
      }, t)
      await page.goto(`${url}${path}`)
    },
    // Stops the service with SIGTERM and starts it again on the same port,
    // directory and configuration (as the service last saved it); the
    // directory and the database stay. Open pages lose their push channel
    // until it is back.
    async restart() {
      await terminate()
      await launch()
    },
    // Kills the service at once (SIGKILL), as a crash or a cut cable would
    // end it for its parent; resume() starts it again on the same port.
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL')
        await exited
      }
    },
    async resume() {
      await launch()
    },
    // Stops the running service in place (SIGSTOP) and lets it go on
    // (SIGCONT): its sockets stay open and silent meanwhile, as over a
    // network that went quiet without a reset.
    freeze() {
      child.kill('SIGSTOP')
    },
    thaw() {
      child.kill('SIGCONT')
    },
    async stop() {
      await terminate()
      spawn('pkill', ['-KILL', '-f', FFMPEG_TAG], { stdio: 'ignore' })
      rmSync(dir, { recursive: true, force: true })
    },
  }
  return svc
}

// Debian's Chromium, headless, with a profile directory of its own.
export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}`)
  const profileDir = mkdtempSync(join(tmpdir(), 'ffv-ui-chromium-'))
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    locale: 'en-US',
    timeout: 60_000,
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profileDir, { recursive: true, force: true })
    },
  }
}

// A new page of `browser` that records every dialog it opens: alerts are
// accepted, and a question is accepted unless `answer` returns false for it.
export async function pageWithDialogs(browser, { answer = () => true } = {}) {
  const page = await browser.context.newPage()
  const dialogs = []
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() })
    if (d.type() === 'alert' || answer(d) !== false) await d.accept()
    else await d.dismiss()
  })
  return { page, dialogs }
}
