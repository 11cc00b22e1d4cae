// The child-server editor's rules: the record a new server starts with, a
// loaded record made whole, and the alert text of a refused save. Pure
// functions.

export function newServer() {
  return { name: '', ip: '', port: 0, api_key: '', application: '', alternative_applications: [] }
}

// A record as GET /servers/{id} answers it, with the keys the form needs;
// the keys the form does not show travel back as they came.
export function loadedServer(record) {
  const r = record && typeof record === 'object' ? record : {}
  return { ...newServer(), ...r, port: Number(r.port) || 0 }
}

// The body of PUT /servers/{id}: the whole record, the port as a number.
export function saveBody(server) {
  const port = Number(server.port)
  return { ...server, port: Number.isFinite(port) ? Math.trunc(port) : 0 }
}

// The alert of a refused save: a problem-details body's field messages
// joined by line breaks, else its detail or title; else the status.
export function problemText(bodyText, status, statusText) {
  try {
    const body = JSON.parse(bodyText)
    if (body && typeof body === 'object') {
      const fields = body.fields && typeof body.fields === 'object' ? Object.values(body.fields).filter((v) => v) : []
      if (fields.length) return fields.map(String).join('\n')
      for (const key of ['detail', 'title']) if (typeof body[key] === 'string' && body[key]) return body[key]
    }
  } catch {
    // not JSON: the status below
  }
  return `${status}${statusText ? ` ${statusText}` : ''}`
}
