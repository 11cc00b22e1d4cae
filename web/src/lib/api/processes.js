// The streams ("processes"): the list, one record, its saving, its
// actions, its log, its end events and its reports.
import { api, call, path } from './client.js'

/** @typedef {import('./records.js').DisplayProcess} DisplayProcess */
/** @typedef {import('./records.js').ProcDesc} ProcDesc */
/** @typedef {import('./records.js').LogRecord} LogRecord */
/** @typedef {import('./records.js').LogFilter} LogFilter */
/** @typedef {import('./records.js').StreamEvent} StreamEvent */
/** @typedef {import('./records.js').Report} Report */

// Where a stream editor saves: a new record ("0") is posted to the list,
// an existing one put over its id.
export function saveRequest(pageId) {
  const id = String(pageId)
  return id === '0' ? { method: 'post', path: '/processes' } : { method: 'put', path: path`/processes/${id}` }
}

export function processesApi(client = api) {
  return {
    /** @returns {Promise<DisplayProcess[] | undefined>} */
    list: () => call('processes', () => client.get('/processes')),
    /** @returns {Promise<ProcDesc | null | undefined>} null: no such stream */
    get: (id) => call(`process ${id}`, () => client.get(path`/processes/${id}`)),
    // The whole record of the editor with id `pageId`.
    /** @param {ProcDesc} record */
    save: (pageId, record) => {
      const { method, path: to } = saveRequest(pageId)
      return call(`save process ${pageId}`, () => client[method](to, record), 'none')
    },
    // "start", "stop" or "copy".
    act: (id, op) => call(`${op} ${id}`, () => client.postNoBody(path`/processes/${id}/${op}`), 'none'),
    remove: (id) => call(`delete ${id}`, () => client.delete(path`/processes/${id}`), 'none'),
    // At most `max` lines matching the query body, newest first.
    /** @param {LogFilter} query @returns {Promise<LogRecord[] | null | undefined>} */
    log: (id, max, query) => call('log', () => client.post(path`/processes/${id}/log/${max}`, query)),
    clearLog: (id) => call('clear log', () => client.delete(path`/processes/${id}/log`), 'none'),
    /** @returns {Promise<StreamEvent[] | null | undefined>} */
    streamEvents: (id) => call(`stream events ${id}`, () => client.get(path`/processes/${id}/stream_events`)),
    /** @returns {Promise<Report | undefined>} */
    reports: (actionId) => call('report', () => client.get(path`/processes/${actionId}/reports`)),
  }
}

export const processes = processesApi()
