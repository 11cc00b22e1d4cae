// The ffmpeg profiles.
import { api, call } from './client.js'

export function profilesApi(client = api) {
  return {
    list: () => call('profiles', () => client.get('/profiles')),
    get: (id) => call(`profile ${id}`, () => client.get(`/profiles/${encodeURIComponent(id)}`)),
    save: (id, record) => call(`save profile ${id}`, () => client.put(`/profiles/${encodeURIComponent(id)}`, record), 'none'),
    remove: (id) => call(`delete profile ${id}`, () => client.delete(`/profiles/${encodeURIComponent(id)}`), 'none'),
  }
}

export const profiles = profilesApi()
