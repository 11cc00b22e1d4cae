// This host's figures and the uptime tree of the servers.
import { api, call } from './client.js'

export function systemApi(client = api) {
  return {
    metrics: () => call('/system/metrics', () => client.get('/system/metrics')),
    uptime: () => call('/system/uptime', () => client.get('/system/uptime')),
  }
}

export const system = systemApi()
