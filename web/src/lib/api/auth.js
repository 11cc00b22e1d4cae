// Signing in, and asking whether the service still takes a token. Neither
// goes through the client: a refused login or token is an answer here, not
// a reason to go to the login page.

// Basic credentials: "user:password" in Base64. Resolves to the token as
// the reply's body gives it; throws on a refusal. A text that Base64
// cannot encode (outside Latin-1) throws too.
export async function login(user, password) {
  const res = await globalThis.fetch('/api/auth', {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Authorization: `Basic ${btoa(`${user}:${password}`)}`,
    },
  })
  if (!res.ok) throw new Error(`login: status ${res.status}`)
  return res.text()
}

// The status of an authenticated REST call with `token`: whether the
// service still takes it.
export async function tokenStatus(location, token) {
  const res = await globalThis.fetch(`${location.origin}/api/servers`, {
    headers: { Authorization: `Bearer ${token}` },
  })
  return res.status
}
