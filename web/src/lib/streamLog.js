// The stream log page's logic: the runs and statistics made from a stream's
// start and end events, the time filter's fields and the log query's body,
// which lines are shown, the cap on kept lines with live pushes, and the text
// a report copies to the clipboard. Pure functions.
//
// The time filter is read in UTC throughout: its default dates are UTC
// dates, the query sends the entered times marked as UTC, and the shown-line
// check compares with the same UTC instants, so what is asked for and what
// is shown always agree.

export const EVENT_STARTED = 1
export const EVENT_ENDED = 2
export const MAX_LINES = 1000

const DAY_MS = 24 * 3600 * 1000

function timeMs(value) {
  if (value === null || value === undefined || value === '') return NaN
  return new Date(value).getTime()
}

// The runs of a stream from its events (oldest first). Other events and
// ends without an open run (such as one before the first start) are ignored.
// Each run: start and end (the event timestamps, end null while open), up
// and downBefore in seconds (null when unknown) and endEventId (null while
// open). A start while a run is still open lists that run without end.
export function walkRuns(events) {
  const runs = []
  let open = null
  let lastEnd = null
  for (const ev of events ?? []) {
    if (ev?.event === EVENT_STARTED) {
      if (open) runs.push(open)
      const downBefore = lastEnd === null ? null : (timeMs(ev.timestamp) - timeMs(lastEnd)) / 1000
      open = { start: ev.timestamp, end: null, up: null, downBefore, endEventId: null }
      lastEnd = null
    } else if (ev?.event === EVENT_ENDED && open) {
      open.end = ev.timestamp
      open.up = (timeMs(ev.timestamp) - timeMs(open.start)) / 1000
      open.endEventId = ev.id
      runs.push(open)
      lastEnd = ev.timestamp
      open = null
    }
  }
  if (open) runs.push(open)
  return runs
}

// The runs shown: the last two, or all of them when asked for.
export function visibleRuns(runs, showAll) {
  return showAll ? runs : runs.slice(-2)
}

export const STATISTIC_DAYS = [1, 7, 30]

// The service answers a stream's newest 200 events only: a list that long
// may leave older runs out.
export const EVENTS_CAP = 200

// Number of end events in the last 24 hours, 7 days and 30 days before
// `now`, each with the moment from which it counts. `cappedRuns` is the
// number of runs the events hold when the list is capped and the period
// reaches back past its oldest event (the count covers only those runs),
// else null.
export function sessionStatistics(events, now = new Date()) {
  const nowMs = now instanceof Date ? now.getTime() : Number(now)
  const list = events ?? []
  let oldestMs = null
  let runs = null
  if (list.length >= EVENTS_CAP) {
    runs = walkRuns(list).length
    for (const ev of list) {
      const t = timeMs(ev?.timestamp)
      if (!Number.isNaN(t) && (oldestMs === null || t < oldestMs)) oldestMs = t
    }
  }
  return STATISTIC_DAYS.map((days) => {
    const sinceMs = nowMs - days * DAY_MS
    const count = list.filter((ev) => {
      if (ev?.event !== EVENT_ENDED) return false
      const t = timeMs(ev.timestamp)
      return t >= sinceMs && t <= nowMs
    }).length
    const cappedRuns = oldestMs !== null && sinceMs < oldestMs ? runs : null
    return { days, count, since: new Date(sinceMs), cappedRuns }
  })
}

function pad2(n) {
  return String(n).padStart(2, '0')
}

// "YYYY-MM-DD" of a Date in UTC.
export function utcDate(date) {
  return `${date.getUTCFullYear()}-${pad2(date.getUTCMonth() + 1)}-${pad2(date.getUTCDate())}`
}

// The date text moved by a number of days; the text as given when it is
// not a date.
export function addDays(dateText, days) {
  const t = Date.parse(`${dateText}T00:00:00Z`)
  if (Number.isNaN(t)) return dateText
  return utcDate(new Date(t + days * DAY_MS))
}

// The time filter on opening: from two days before now to two days after,
// at midnight (UTC dates).
export function defaultTimeFields(now = new Date()) {
  const nowMs = now instanceof Date ? now.getTime() : Number(now)
  return {
    fromDate: utcDate(new Date(nowMs - 2 * DAY_MS)),
    fromHour: 0,
    fromMinute: 0,
    toDate: utcDate(new Date(nowMs + 2 * DAY_MS)),
    toHour: 0,
    toMinute: 0,
  }
}

export function emptyTimeFields() {
  return { fromDate: '', fromHour: '', fromMinute: '', toDate: '', toHour: '', toMinute: '' }
}

function isEmpty(v) {
  return v === '' || v === null || v === undefined || (typeof v === 'number' && Number.isNaN(v))
}

function asNumber(v) {
  return typeof v === 'number' ? v : Number(v)
}

// One bound's fields with the minute wrapped into the hour and the hour into
// the date (60 minutes is 0 of the next hour, -1 is 59 of the previous; 24
// hours is 0 of the next date, -1 is 23 of the previous). A carry into an
// empty field is dropped.
export function wrapBound({ date, hour, minute }) {
  let h = hour
  let m = minute
  let d = date
  if (!isEmpty(m)) {
    const n = asNumber(m)
    if (Number.isFinite(n) && (n < 0 || n >= 60)) {
      const carry = Math.floor(n / 60)
      m = n - carry * 60
      if (!isEmpty(h) && Number.isFinite(asNumber(h))) h = asNumber(h) + carry
    }
  }
  if (!isEmpty(h)) {
    const n = asNumber(h)
    if (Number.isFinite(n) && (n < 0 || n >= 24)) {
      const carry = Math.floor(n / 24)
      h = n - carry * 24
      if (!isEmpty(d)) d = addDays(d, carry)
    }
  }
  return { date: d, hour: h, minute: m }
}

// All six fields with both bounds wrapped.
export function wrapTimeFields(fields) {
  const from = wrapBound({ date: fields.fromDate, hour: fields.fromHour, minute: fields.fromMinute })
  const to = wrapBound({ date: fields.toDate, hour: fields.toHour, minute: fields.toMinute })
  return {
    fromDate: from.date,
    fromHour: from.hour,
    fromMinute: from.minute,
    toDate: to.date,
    toHour: to.hour,
    toMinute: to.minute,
  }
}

// "YYYY-MM-DDTHH:MM:00Z", or null when any of the three fields is empty.
export function timeBound(date, hour, minute) {
  if (isEmpty(date) || isEmpty(hour) || isEmpty(minute)) return null
  return `${date}T${pad2(asNumber(hour))}:${pad2(asNumber(minute))}:00Z`
}

// The body of the log query.
export function logQueryBody(filter, fields) {
  return {
    filter: filter ?? '',
    from: timeBound(fields.fromDate, fields.fromHour, fields.fromMinute),
    to: timeBound(fields.toDate, fields.toHour, fields.toMinute),
  }
}

// A kept line: the record's fields with `key`, its own identity on the
// page (pushed records all carry the id 0), `ms`, its time in milliseconds
// (NaN without one), and `time`, its timestamp formatted once. Frozen: the
// page never changes a line it shows.
export function logEntry(record, key, formatTime) {
  const ms = timeMs(record?.timestamp)
  const time = Number.isNaN(ms) ? '' : formatTime(record.timestamp)
  return Object.freeze({ ...record, key, ms, time })
}

// The same entry with its time formatted anew (the date setting or the
// language changed).
export function reformatEntry(entry, formatTime) {
  return Number.isNaN(entry.ms) ? entry : Object.freeze({ ...entry, time: formatTime(entry.timestamp) })
}

// The entries shown: those with a timestamp whose message contains the
// filter text (letter case counts) and, when both bounds are set, whose time
// lies within them (inclusive).
export function shownEntries(entries, filter, from, to) {
  const bounded = from !== null && from !== undefined && to !== null && to !== undefined
  const fromMs = bounded ? timeMs(from) : 0
  const toMs = bounded ? timeMs(to) : 0
  return entries.filter((e) => {
    if (!e.timestamp || Number.isNaN(e.ms)) return false
    if (filter && !String(e.message ?? '').includes(filter)) return false
    return !bounded || (e.ms >= fromMs && e.ms <= toMs)
  })
}

// The records of a push that belong to the stream, oldest first as pushed.
export function pushedForStream(pushed, streamId) {
  const id = Number(streamId)
  return (pushed ?? []).filter((r) => r && Number(r.source_id) === id)
}

// Newest-first `entries` with `newer` (oldest first, as pushed) on top, cut
// to `max`.
export function withNewerEntries(entries, newer, max = MAX_LINES) {
  if (newer.length === 0) return entries
  const top = newer.slice(-max).reverse()
  const room = max - top.length
  return room > 0 ? top.concat(entries.length > room ? entries.slice(0, room) : entries) : top
}

// The text a report copies: four "label: value" lines, an empty line, then
// "id - message" per line with the message's line breaks as blanks.
export function reportClipboardText(report, labels, formatTime) {
  const head = [
    `${labels.name}: ${report.process_name ?? ''}`,
    `${labels.id}: ${report.id ?? ''}`,
    `${labels.from}: ${formatTime(report.time_stamp_start)}`,
    `${labels.to}: ${formatTime(report.time_stamp_end)}`,
  ]
  const lines = (report.lines ?? []).map((l) => `${l.id} - ${String(l.message ?? '').replace(/\r\n|\r|\n/g, ' ')}`)
  return [...head, '', ...lines].join('\n')
}
