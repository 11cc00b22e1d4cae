import { test } from 'node:test'
import assert from 'node:assert/strict'
import { formatDateTime, formatDuration, parseTimeToSeconds } from '../../src/lib/format.js'

test('duration text', () => {
  const cases = [
    [0, '0s'],
    [59.5, '59.50s'],
    [60, '1m 0s'],
    [3600, '1h 0m 0s'],
    [86400, '1d 0h 0m 0s'],
    [90061, '1d 1h 1m 1s'],
    [3600.25, '1h 0m 0.25s'],
    [-1, '-'],
    [NaN, '-'],
    [Infinity, '-'],
    ['abc', '-'],
    [null, '-'],
    [undefined, '-'],
  ]
  for (const [value, want] of cases) assert.equal(formatDuration(value), want, `value ${value}`)
})

test('seconds of a time text', () => {
  const cases = [
    ['1:02:03', 3723],
    ['02:03', 123],
    ['45', 45],
    ['1.5', 1.5],
    ['1:x:3', 0],
    ['', 0],
    ['1:2:3:4', 0],
    [undefined, 0],
  ]
  for (const [text, want] of cases) assert.equal(parseTimeToSeconds(text), want, `text ${text}`)
})

test('date and time text follows the date setting or the interface language', () => {
  // Formatting uses the local zone, so only the shape of the text is checked.
  const when = new Date('2024-03-05T14:07:09+00:00')
  const es = formatDateTime(when, 'auto', 'es')
  assert.match(es, /^\d{2}\/\d{2}\/2024,? \d{2}:\d{2}:\d{2}$/)
  const ru = formatDateTime(when, 'ru', 'en')
  assert.match(ru, /^\d{2}\.\d{2}\.2024,? \d{2}:\d{2}:\d{2}$/)
  const en = formatDateTime(when, 'auto', 'sr')
  assert.match(en, /^\d{2}\/\d{2}\/2024, \d{2}:\d{2}:\d{2}\s?[AP]M$/)
  assert.equal(formatDateTime(when, 'en', 'ru'), en)
  assert.equal(formatDateTime(when.toISOString(), 'es', 'en'), es)
  for (const bad of ['not a time', null, undefined, '']) assert.equal(formatDateTime(bad, 'auto', 'en'), '-')
})
