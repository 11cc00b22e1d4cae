// The service's REST API under "/api": the one place the UI sends requests
// from. createApi is the transport: every call resolves to the fetch
// Response, except on status 401, where the browser goes to the login page
// and the call resolves to undefined, so the caller stops there. The
// resource modules beside this one build their named calls on it with
// call(): those resolve to the reply's data and throw ApiError for an error
// status or no answer at all.
import { getToken, toLogin } from '../session.js'

export function createApi({ base, token = getToken, onUnauthorized = toLogin, fetchFn } = {}) {
  const baseUrl = () => base ?? apiUrl('')
  const doFetch = (...args) => (fetchFn ?? globalThis.fetch)(...args)

  async function request(method, path, { body, json = true } = {}) {
    const headers = { Authorization: `Bearer ${token() ?? ''}` }
    if (json) headers['Content-Type'] = 'application/json'
    const res = await doFetch(baseUrl() + path, { method, headers, body })
    if (res.status === 401) {
      onUnauthorized()
      return undefined
    }
    return res
  }

  return {
    get: (path) => request('GET', path),
    post: (path, value) => request('POST', path, { body: JSON.stringify(value) }),
    postNoBody: (path) => request('POST', path),
    delete: (path) => request('DELETE', path),
    put: (path, value) => request('PUT', path, { body: JSON.stringify(value) }),
    // A multipart form as given; the browser sets its Content-Type.
    upload: (path, formData) => request('POST', path, { body: formData, json: false }),
  }
}

export const api = createApi()

// A request path with every interpolated part encoded as one path segment
// (or query value): `` path`/processes/${id}/log` ``. The one way the call
// modules put ids and names into a path.
export function path(strings, ...parts) {
  return strings.reduce((out, s, i) => out + encodeURIComponent(String(parts[i - 1])) + s)
}

// The absolute address of `path` under the API of the page's origin, for
// what the browser itself opens (a download link).
export function apiUrl(path, location = globalThis.location) {
  return `${location.origin}/api${path}`
}

// A call the service refused (`status` its code, `statusText`, `text` the
// reply's body and `problem` that body when it is a JSON object, as the
// service's problem details are), or one without an answer (`status` 0,
// the network failure as `cause`), or an ok reply that is not the JSON it
// should be.
export class ApiError extends Error {
  constructor(what, { status = 0, statusText = '', text = '', problem = null, cause, detail } = {}) {
    const why = detail ?? (status ? `status ${status}${text.trim() ? `: ${text.trim()}` : ''}` : `no answer (${cause?.message ?? cause})`)
    super(`${what}: ${why}`, cause === undefined ? undefined : { cause })
    this.name = 'ApiError'
    this.status = status
    this.statusText = statusText
    this.text = text
    this.problem = problem
  }

  // Whether the service answered (with an error status).
  get answered() {
    return this.status > 0
  }
}

async function bodyText(res) {
  try {
    return await res.text()
  } catch {
    return ''
  }
}

function problemOf(text) {
  try {
    const v = JSON.parse(text)
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch {
    return null
  }
}

// The ApiError of a reply with an error status.
export async function refusal(what, res) {
  const text = await bodyText(res)
  return new ApiError(what, { status: res.status, statusText: res.statusText ?? '', text, problem: problemOf(text) })
}

// The body of a 2xx reply as JSON; throws ApiError on an error status or
// a body that is not JSON (a missing route may answer with the UI's own
// page). Undefined after a 401.
export async function readJson(res, what) {
  if (res === undefined) return undefined
  if (!res.ok) throw await refusal(what, res)
  try {
    return await res.json()
  } catch {
    throw new ApiError(what, { status: res.status, statusText: res.statusText ?? '', detail: 'the reply is not JSON' })
  }
}

// One named call: `send` makes the request; `read` says what an ok reply
// resolves to: 'json' its JSON, 'text' its text, 'none' the reply itself
// (its body unread). Undefined after a 401 (the browser is on its way to
// the login page).
export async function call(what, send, read = 'json') {
  let res
  try {
    res = await send()
  } catch (cause) {
    throw new ApiError(what, { cause })
  }
  if (res === undefined) return undefined
  if (read === 'json') return readJson(res, what)
  if (!res.ok) throw await refusal(what, res)
  if (read === 'text') return bodyText(res)
  return res
}
