// Client of the service's REST API under "/api". Every call returns the
// fetch Response, except on status 401: then the browser goes to the login
// page and the call returns undefined, so the calling page stops there.
// Other statuses, and network failures (thrown), are the caller's business.
import { getToken, toLogin } from './session.js'

export function createApi({ base, token = getToken, onUnauthorized = toLogin, fetchFn } = {}) {
  const baseUrl = () => base ?? `${globalThis.location.origin}/api`
  const doFetch = (...args) => (fetchFn ?? globalThis.fetch)(...args)

  async function call(method, path, { body, json = true } = {}) {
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
    get: (path) => call('GET', path),
    post: (path, value) => call('POST', path, { body: JSON.stringify(value) }),
    postNoBody: (path) => call('POST', path),
    delete: (path) => call('DELETE', path),
    put: (path, value) => call('PUT', path, { body: JSON.stringify(value) }),
    // A multipart form as given; the browser sets its Content-Type.
    upload: (path, formData) => call('POST', path, { body: formData, json: false }),
  }
}

export const api = createApi()
