// The login token and the one way to send the browser to the login page.
// The router registers its navigation at start-up; modules that meet a
// refused token (the API client, the push client) call toLogin().

export const TOKEN_KEY = 'accessToken'

export function getToken() {
  return globalThis.localStorage?.getItem(TOKEN_KEY) ?? null
}

// Stores the token exactly as the login reply's body gave it.
export function setToken(token) {
  globalThis.localStorage.setItem(TOKEN_KEY, token)
}

export function removeToken() {
  globalThis.localStorage?.removeItem(TOKEN_KEY)
}

let navigate = (path) => {
  globalThis.location.assign(path)
}

export function setNavigator(fn) {
  navigate = fn
}

export function toLogin() {
  return navigate('/login')
}
