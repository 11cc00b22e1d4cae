// The triggers and their notification channels.
import { api, call } from './client.js'

// Clicking a stream's box: detach when it was attached, else attach.
export function channelPath(triggerId, channel) {
  const op = channel.seted ? 'unset' : 'set'
  return `/triggers/${encodeURIComponent(triggerId)}/channels/${encodeURIComponent(channel.id)}/${op}`
}

export function triggersApi(client = api) {
  return {
    list: () => call('triggers', () => client.get('/triggers/list')),
    get: (id) => call(`trigger ${id}`, () => client.get(`/triggers/${encodeURIComponent(id)}`)),
    save: (id, record) => call(`save trigger ${id}`, () => client.post(`/triggers/${encodeURIComponent(id)}`, record), 'none'),
    remove: (id) => call(`delete trigger ${id}`, () => client.delete(`/triggers/${encodeURIComponent(id)}`), 'none'),
    channels: (id) => call('trigger channels', () => client.get(`/triggers/${encodeURIComponent(id)}/channels`)),
    toggleChannel: (id, channel) => call(`trigger channel ${channel.id}`, () => client.postNoBody(channelPath(id, channel)), 'none'),
  }
}

export const triggers = triggersApi()
