// The child servers.
import { api, call } from './client.js'

export function serversApi(client = api) {
  return {
    // Null without child servers.
    list: () => call('servers', () => client.get('/servers')),
    get: (id) => call(`server ${id}`, () => client.get(`/servers/${id}`)),
    save: (id, record) => call(`save server ${id}`, () => client.put(`/servers/${id}`, record), 'none'),
    remove: (id) => call(`delete server ${id}`, () => client.delete(`/servers/${encodeURIComponent(id)}`), 'none'),
    // The up/down log of a server (0 is this one).
    logs: (id) => call(`server ${id} logs`, () => client.get(`/servers/${id}/logs`)),
  }
}

export const servers = serversApi()
