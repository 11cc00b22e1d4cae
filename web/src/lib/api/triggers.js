// The triggers and their notification channels.
import { api, call, path } from './client.js'

/** @typedef {import('./records.js').CustomTrigger} CustomTrigger */
/** @typedef {import('./records.js').TriggerListEntry} TriggerListEntry */
/** @typedef {import('./records.js').TriggerChannel} TriggerChannel */

// Clicking a stream's box: detach when it was attached, else attach.
/** @param {TriggerChannel} channel */
export function channelPath(triggerId, channel) {
  const op = channel.seted ? 'unset' : 'set'
  return path`/triggers/${triggerId}/channels/${channel.id}/${op}`
}

export function triggersApi(client = api) {
  return {
    /** @returns {Promise<TriggerListEntry[] | undefined>} */
    list: () => call('triggers', () => client.get('/triggers/list')),
    get: (id) => call(`trigger ${id}`, () => client.get(path`/triggers/${id}`)),
    /** @param {CustomTrigger} record */
    save: (id, record) => call(`save trigger ${id}`, () => client.post(path`/triggers/${id}`, record), 'none'),
    remove: (id) => call(`delete trigger ${id}`, () => client.delete(path`/triggers/${id}`), 'none'),
    /** @returns {Promise<TriggerChannel[] | undefined>} */
    channels: (id) => call('trigger channels', () => client.get(path`/triggers/${id}/channels`)),
    toggleChannel: (id, channel) => call(`trigger channel ${channel.id}`, () => client.postNoBody(channelPath(id, channel)), 'none'),
  }
}

export const triggers = triggersApi()
