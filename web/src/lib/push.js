// Client of the push channel "/ws/". Each page opens its own connection when
// it is shown (usePush) and closes it when it is left.
import { onBeforeUnmount, onMounted } from 'vue'
import { getToken, toLogin } from './session.js'

// The WebSocket address of the push channel for a page at `location`.
export function pushUrl(location, token) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws'
  return `${scheme}://${location.host}/ws/?token=${encodeURIComponent(token)}`
}

// Opens a connection and hands every message's text to onMessage. Without a
// stored token, or when the connection fails, the browser goes to the login
// page. Returns the WebSocket (close it when done), or null without a token.
export function openPush(onMessage, { location = globalThis.location, token = getToken(), WebSocketImpl = globalThis.WebSocket, onFailure = toLogin } = {}) {
  if (!token) {
    onFailure()
    return null
  }
  const ws = new WebSocketImpl(pushUrl(location, token))
  ws.onmessage = (ev) => onMessage(ev.data)
  ws.onerror = () => onFailure()
  return ws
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

// For pages: opens the channel when the page is mounted and closes it when
// the page is left. `handler` receives each parsed SocketData.
export function usePush(handler) {
  let ws = null
  onMounted(() => {
    ws = openPush((text) => {
      let data
      try {
        data = parseSocketData(text)
      } catch (err) {
        console.error('push message', err)
        return
      }
      handler(data)
    })
  })
  onBeforeUnmount(() => {
    if (!ws) return
    ws.onerror = null
    ws.onmessage = null
    ws.close()
    ws = null
  })
}
