// The ffmpeg profiles.
import { api, call, path } from './client.js'

/** @typedef {import('./records.js').Profile} Profile */
/** @typedef {import('./records.js').ProfileListElement} ProfileListElement */

export function profilesApi(client = api) {
  return {
    /** @returns {Promise<ProfileListElement[] | undefined>} */
    list: () => call('profiles', () => client.get('/profiles')),
    /** @returns {Promise<Profile | null | undefined>} null: no such profile */
    get: (id) => call(`profile ${id}`, () => client.get(path`/profiles/${id}`)),
    /** @param {Profile} record */
    save: (id, record) => call(`save profile ${id}`, () => client.put(path`/profiles/${id}`, record), 'none'),
    remove: (id) => call(`delete profile ${id}`, () => client.delete(path`/profiles/${id}`), 'none'),
  }
}

export const profiles = profilesApi()
