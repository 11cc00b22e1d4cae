// The child servers.
import { api, call, path } from './client.js'

/** @typedef {import('./records.js').DisplayServer} DisplayServer */
/** @typedef {import('./records.js').Server} Server */

export function serversApi(client = api) {
  return {
    // Null without child servers.
    /** @returns {Promise<DisplayServer[] | null | undefined>} */
    list: () => call('servers', () => client.get('/servers')),
    /** @returns {Promise<Server | null | undefined>} */
    get: (id) => call(`server ${id}`, () => client.get(path`/servers/${id}`)),
    /** @param {Server} record */
    save: (id, record) => call(`save server ${id}`, () => client.put(path`/servers/${id}`, record), 'none'),
    remove: (id) => call(`delete server ${id}`, () => client.delete(path`/servers/${id}`), 'none'),
    // The up/down log of a server (0 is this one).
    logs: (id) => call(`server ${id} logs`, () => client.get(path`/servers/${id}/logs`)),
  }
}

export const servers = serversApi()
