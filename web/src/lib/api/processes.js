// The streams ("processes"): the list, one record, its saving, its
// actions, its log, its end events and its reports.
import { api, call } from './client.js'

// Where a stream editor saves: a new record ("0") is posted to the list,
// an existing one put over its id.
export function saveRequest(pageId) {
  const id = String(pageId)
  return id === '0' ? { method: 'post', path: '/processes' } : { method: 'put', path: `/processes/${encodeURIComponent(id)}` }
}

export function processesApi(client = api) {
  return {
    list: () => call('processes', () => client.get('/processes')),
    get: (id) => call(`process ${id}`, () => client.get(`/processes/${encodeURIComponent(id)}`)),
    // The whole record of the editor with id `pageId`.
    save: (pageId, record) => {
      const { method, path } = saveRequest(pageId)
      return call(`save process ${pageId}`, () => client[method](path, record), 'none')
    },
    // "start", "stop" or "copy".
    act: (id, op) => call(`${op} ${id}`, () => client.postNoBody(`/processes/${id}/${op}`), 'none'),
    remove: (id) => call(`delete ${id}`, () => client.delete(`/processes/${id}`), 'none'),
    // At most `max` lines matching the query body, newest first.
    log: (id, max, query) => call('log', () => client.post(`/processes/${id}/log/${max}`, query)),
    clearLog: (id) => call('clear log', () => client.delete(`/processes/${id}/log`), 'none'),
    streamEvents: (id) => call(`stream events ${id}`, () => client.get(`/processes/${encodeURIComponent(id)}/stream_events`)),
    reports: (actionId) => call('report', () => client.get(`/processes/${actionId}/reports`)),
  }
}

export const processes = processesApi()
