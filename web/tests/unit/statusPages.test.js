// The rules of the status board, the settings page and the server editor.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  PLACEHOLDER,
  aliveSeconds,
  buildCards,
  canControl,
  figureTexts,
  isRunning,
  uptimeRatio,
  usageText,
  withUptimes,
} from '../../src/lib/statusBoard.js'
import {
  autoInputOf,
  backupCountInvalid,
  loadedRange,
  rangeInvalid,
  setMaximum,
  setMinimum,
  withStreamTable,
} from '../../src/lib/settingsPage.js'
import { problemText, saveBody } from '../../src/lib/serverEditor.js'

const metrics = (over = {}) => ({
  cpu_usage: 12, memory_used: 2048, memory_total: 3000, load_1min: 3, load_5min: 1, load_15min: 0,
  disk_used: 512, disk_total: 1000, uptime_seconds: 3600, uptime_application: 59.5, cpu_core_count: 4, ...over,
})

test('memory and disk texts: GB from 1024 MB, MB below', () => {
  const cases = [
    [2048, 3000, '2.00 GB / 2.93 GB'],
    [512, 1000, '512 MB / 1000 MB'],
    [1023, 1024, '1023 MB / 1.00 GB'],
    [undefined, 1000, `${PLACEHOLDER} / 1000 MB`],
  ]
  for (const [used, total, want] of cases) assert.equal(usageText(used, total), want, `${used}/${total}`)
})

test('card figures: loads as the integers they are, which figures count as present', () => {
  const f = figureTexts(metrics())
  assert.equal(f.load, '3, 1, 0', 'never divided by 100')
  assert.equal(f.cpu, '12%')
  assert.equal(f.memory, '2.00 GB / 2.93 GB')
  assert.equal(f.uptime_system, '1h 0m 0s')
  assert.equal(f.uptime_application, '59.50s')
  assert.equal(f.cores, '4')
  // CPU and loads of 0 are figures; the others at 0 are placeholders and
  // take their bar with them.
  const zero = figureTexts(metrics({ cpu_usage: 0, load_1min: 0, load_5min: 0, memory_used: 0, disk_total: 0, uptime_seconds: 0, cpu_core_count: 0 }))
  assert.deepEqual(
    [zero.cpu, zero.load, zero.memory, zero.memory_percent, zero.disk, zero.disk_percent, zero.uptime_system, zero.cores],
    ['0%', '0, 0, 0', PLACEHOLDER, null, PLACEHOLDER, null, PLACEHOLDER, PLACEHOLDER],
  )
  assert.equal(figureTexts(null), null, 'no figures: the offline card')
})

test('uptime gauge ratio', () => {
  const cases = [[{ uptime: '99.87%' }, 99], [{ uptime: '100%' }, 100], [{ uptime: 'n/a' }, 0], [null, 0], [{}, 0]]
  for (const [entry, want] of cases) assert.equal(uptimeRatio(entry), want, JSON.stringify(entry))
})

test('cards: this server first with its streams, then each child with its uptime entry', () => {
  const tree = { server_id: 0, uptime: '98.00%', nested_servers_uptime: [{ server_id: 7, uptime: '50.00%' }] }
  const servers = withUptimes([{ id: 7, name: 'b', status_code: 'Online', system_metrics: metrics() }, { id: 8, name: 'c', status_code: 'Offline', system_metrics: null }], tree)
  const streams = [{ id: 1, server_id: 0 }, { id: 2, server_id: 7 }, { id: 3 }, { id: 4, server_id: 9 }]
  const cards = buildCards({ metrics: metrics(), uptime: tree, servers, streams, mainName: 'Main Server' })
  assert.deepEqual(cards.map((c) => [c.id, c.name, c.streams.map((s) => s.id), uptimeRatio(c.uptime)]), [
    [0, 'Main Server', [1, 3], 98],
    [7, 'b', [2], 50],
    [8, 'c', [], 0],
  ])
  assert.deepEqual(cards.map(canControl), [true, true, false])
  assert.deepEqual([{ state: { pid: 5 } }, { state: { pid: 0 } }, {}].map(isRunning), [true, false, false])
})

test('up/down log: time alive is end minus start', () => {
  assert.equal(aliveSeconds({ uptime: '2026-01-01T11:00:00+02:00', downtime: '2026-01-01T09:01:30Z' }), 90)
  assert.ok(Number.isNaN(aliveSeconds({ uptime: 'x', downtime: '2026-01-01T09:01:30Z' })))
})

test('port range: the loaded pair and every change', () => {
  const loads = [
    [{ started_port: 5000, ended_port: 5100, interface_ip: '0.0.0.0' }, [5000, 5100, '0.0.0.0']],
    [{ started_port: 0, ended_port: 0 }, [900, 1000, '127.0.0.1']],
    [{ started_port: 2000, ended_port: 1000 }, [900, 1000, '127.0.0.1']],
    [null, [900, 1000, '127.0.0.1']],
  ]
  for (const [auto, want] of loads) {
    const r = loadedRange(auto)
    assert.deepEqual([r.start, r.end, r.iface], want, JSON.stringify(auto))
  }
  const base = { start: 900, end: 1000, iface: 'x' }
  const changes = [
    [setMinimum, '950', [950, 1000]],
    [setMinimum, '1000', [1000, 1001]],
    [setMinimum, '5000', [5000, 5001]],
    [setMinimum, '0', [900, 1000]],
    [setMinimum, 'abc', [900, 1000]],
    [setMinimum, '', [900, 1000]],
    [setMaximum, '0', [900, 1000]],
    [setMaximum, '', [900, 1000]],
    [setMaximum, '800', [900, 901]],
    [setMaximum, '900', [900, 901]],
    [setMaximum, '2000', [900, 2000]],
  ]
  for (const [fn, value, want] of changes) {
    const r = fn({ ...base, start: 900, end: 1000 }, value)
    assert.deepEqual([r.start, r.end], want, `${fn.name}(${value})`)
    assert.equal(rangeInvalid(r), false)
  }
  // A maximum of 0 with a minimum above 1000 still ends above the minimum.
  assert.deepEqual([setMaximum({ start: 6000, end: 6100 }, '0').end], [6001])
  assert.equal(rangeInvalid({ start: 900, end: 900 }), true)
  assert.deepEqual(autoInputOf({ start: 1, end: 2, iface: 'i' }, { started_port: 7, enabled: true }), {
    started_port: 1, ended_port: 2, interface_ip: 'i', used_ports: [], enabled: true,
  })
})

test('column switches keep the other preferences; the backup count mark', () => {
  const ci = { dashboard: { go_to_dashboard_show: false }, stream_table: { pid: true }, sort_stream_table: { name: 'asc' }, profiles_editor: { editor_height: 600 }, datetime_locale: 'ru' }
  const next = withStreamTable(ci, { pid: false, name: true })
  assert.deepEqual(next, { ...ci, stream_table: { pid: false, name: true } })
  assert.deepEqual(ci.stream_table, { pid: true }, 'the old record is left alone')
  const marks = [[{ is_enable: true, num_of_backups: 0 }, true], [{ is_enable: true, num_of_backups: 2 }, false], [{ is_enable: false, num_of_backups: 0 }, false], [{ is_enable: true }, true]]
  for (const [b, want] of marks) assert.equal(backupCountInvalid(b), want, JSON.stringify(b))
})

test('server editor: the save body and the text of a refused save', () => {
  assert.equal(saveBody({ name: 'a', port: '8018' }).port, 8018)
  const cases = [
    ['{"title":"Bad Request","status":400,"detail":"validation failed","fields":{"port":"port must be greater than 0","api_key":"api_key is required"}}', 'port must be greater than 0\napi_key is required'],
    ['{"title":"Internal Server Error","detail":"failed to save config: disk full"}', 'failed to save config: disk full'],
    ['not json', '500 Internal Server Error'],
  ]
  for (const [body, want] of cases) assert.equal(problemText(body, 500, 'Internal Server Error'), want, body)
})
