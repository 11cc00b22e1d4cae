// Client of the push channel "/ws/". A page load has one connection,
// opened when the first page that shows pushes is mounted and kept while
// the operator moves between pages (usePush subscribes a page to it); the
// login page closes it. A connection that was up and drops is opened again
// after a pause, so that a page never goes silently stale; a first
// connection that fails goes to the login page (the usual cause is a
// refused token).
import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { tokenStatus } from '#api/auth.js'
import { getToken, toLogin } from './session.js'

// Pauses before reconnecting: doubled after each failed attempt, up to the last.
export const RECONNECT_DELAYS_MS = [1000, 2000, 4000, 8000]

// The WebSocket address of the push channel for a page at `location`.
export function pushUrl(location, token) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws'
  return `${scheme}://${location.host}/ws/?token=${encodeURIComponent(token)}`
}

// Opens the channel and hands every message's text to onMessage; after a
// drop, onReconnect runs once the channel is up again (a page reloads what
// it may have missed); onDown runs when a channel that was up drops, so a
// page can show that what it shows is no longer live. Without a stored token, or when the first connection
// fails, onFailure runs (the login page). A browser does not tell why a
// handshake failed, so after each failed reconnect the token is tried on
// the REST API (checkToken resolves to the status, and throws while the
// service is unreachable): a refused token (401) runs onFailure too, while
// anything else keeps the reconnects going. Returns a handle with close(), or null
// without a token.
export function openPush(
  onMessage,
  {
    location = globalThis.location,
    token = getToken(),
    WebSocketImpl = globalThis.WebSocket,
    onFailure = toLogin,
    onReconnect = () => {},
    onDown = () => {},
    checkToken = (t) => tokenStatus(location, t),
    setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimer = (id) => globalThis.clearTimeout(id),
  } = {},
) {
  if (!token) {
    onFailure()
    return null
  }
  let ws = null
  let everOpened = false
  let attempt = 0
  let timer = null
  let closed = false
  let opens = 0

  function connect() {
    timer = null
    const sock = new WebSocketImpl(pushUrl(location, token))
    ws = sock
    let opened = false
    sock.onopen = () => {
      opened = true
      opens++
      attempt = 0
      if (everOpened) onReconnect()
      everOpened = true
    }
    sock.onmessage = (ev) => onMessage(ev.data)
    // Either event may come alone (a refused upgrade gives both, a server
    // that goes away only a close); one reaction per socket.
    let handled = false
    const ended = () => {
      if (handled || closed || ws !== sock) return
      handled = true
      if (!everOpened && !opened) {
        closed = true
        onFailure()
        return
      }
      if (opened) onDown()
      retry()
      if (!opened) checkRefused()
    }
    sock.onerror = ended
    sock.onclose = ended
  }

  function retry() {
    const delay = RECONNECT_DELAYS_MS[Math.min(attempt, RECONNECT_DELAYS_MS.length - 1)]
    attempt++
    timer = setTimer(connect, delay)
  }

  // After a reconnect that failed: a refused token ends the reconnects and
  // goes to the login page; an unreachable service, or any other answer,
  // leaves them going. A connection that came up meanwhile settles it.
  async function checkRefused() {
    const since = opens
    let status = 0
    try {
      status = await checkToken(token)
    } catch {
      return
    }
    if (closed || opens !== since || status !== 401) return
    shutdown()
    onFailure()
  }

  function shutdown() {
    closed = true
    if (timer !== null) clearTimer(timer)
    timer = null
    if (ws) {
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null
      try {
        ws.close()
      } catch {
        // already closed
      }
    }
    ws = null
  }

  connect()
  return {
    get socket() {
      return ws
    },
    close: shutdown,
  }
}

// One push message: the four parts, each null when not filled.
export function parseSocketData(text) {
  const v = JSON.parse(text) ?? {}
  return {
    dp: v.dp ?? null,
    socket_state: v.socket_state ?? null,
    log: v.log ?? null,
    servers_status: v.servers_status ?? null,
  }
}

// A channel that is up but silent: the service pushes the stream list every
// 500 ms and its state every 2 s, so nothing for this long means the
// network has gone quiet without a reset (the socket stays open). Checked
// once a second; the first push after the silence clears it at once.
export const SILENT_AFTER_MS = 6000
export const SILENCE_CHECK_MS = 1000

// Watches the time since the last push: silent() turns true once nothing
// arrived for SILENT_AFTER_MS, heard() notes a push. The watch counts from
// its start, so a channel that never delivers a first push is marked too.
export function silenceWatch({ now = () => Date.now(), silentAfterMs = SILENT_AFTER_MS } = {}) {
  let last = now()
  return {
    heard() {
      last = now()
    },
    silent: () => now() - last >= silentAfterMs,
  }
}

// The page load's channel, shared by every subscribed page: `lost` is true
// from a drop until the channel is back, and while it is up but silent.
const subscribers = new Set()
const down = ref(false)
const silent = ref(false)
const lost = computed(() => down.value || silent.value)
let channel = null
let watch = null
let watchTimer = null
let channelToken = null
// Tells the channel of a callback from the one now open.
let generation = 0

function dispatch(text) {
  watch?.heard()
  if (silent.value) silent.value = false
  let data
  try {
    data = parseSocketData(text)
  } catch (err) {
    console.error('push message', err)
    return
  }
  for (const s of [...subscribers]) s.handler(data)
}

// Opens the channel unless it is open with the stored token (a new login
// opens it again with the new one).
function ensureChannel() {
  const token = getToken()
  if (channel && channelToken === token) return
  closePush()
  const mine = ++generation
  channelToken = token
  watch = silenceWatch()
  watchTimer = globalThis.setInterval(() => {
    const quiet = watch.silent()
    if (silent.value !== quiet) silent.value = quiet
  }, SILENCE_CHECK_MS)
  const opened = openPush(dispatch, {
    token,
    onReconnect: () => {
      if (mine !== generation) return
      down.value = false
      for (const s of [...subscribers]) s.onReconnect?.()
    },
    onDown: () => {
      if (mine === generation) down.value = true
    },
    onFailure: () => {
      if (mine === generation) {
        channel = null
        stopWatch()
      }
      toLogin()
    },
  })
  if (mine === generation) channel = opened
}

function stopWatch() {
  if (watchTimer !== null) globalThis.clearInterval(watchTimer)
  watchTimer = null
  watch = null
  down.value = false
  silent.value = false
}

// Closes the page load's channel (the login page has none).
export function closePush() {
  generation++
  channel?.close()
  channel = null
  channelToken = null
  stopWatch()
}

// For pages: subscribes `handler` to the page load's channel while the page
// is shown, opening the channel if it is not open. `handler` receives each
// parsed SocketData; `onReconnect` runs when the channel is back after a
// drop. Returns `lost`, true from a drop until the channel is back and
// while the channel is up but has pushed nothing for SILENT_AFTER_MS.
export function usePush(handler, { onReconnect } = {}) {
  const subscriber = { handler, onReconnect }
  onMounted(() => {
    subscribers.add(subscriber)
    ensureChannel()
  })
  onBeforeUnmount(() => {
    subscribers.delete(subscriber)
  })
  return { lost }
}
