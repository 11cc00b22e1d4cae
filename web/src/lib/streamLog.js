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

// Number of end events in the last 24 hours, 7 days and 30 days before
// `now`, each with the moment from which it counts.
export function sessionStatistics(events, now = new Date()) {
  const nowMs = now instanceof Date ? now.getTime() : Number(now)
  return STATISTIC_DAYS.map((days) => {
    const sinceMs = nowMs - days * DAY_MS
    const count = (events ?? []).filter((ev) => {
      if (ev?.event !== EVENT_ENDED) return false
      const t = timeMs(ev.timestamp)
      return t >= sinceMs && t <= nowMs
    }).length
    return { days, count, since: new Date(sinceMs) }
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

// Whether a line is shown: it has a timestamp, its message contains the
// filter text (letter case counts) and, when both bounds are set, its time
// lies within them (inclusive).
export function isShownLine(line, filter, from, to) {
  if (!line?.timestamp) return false
  const t = timeMs(line.timestamp)
  if (Number.isNaN(t)) return false
  if (filter && !String(line.message ?? '').includes(filter)) return false
  if (from !== null && from !== undefined && to !== null && to !== undefined) {
    if (t < timeMs(from) || t > timeMs(to)) return false
  }
  return true
}

export function shownLines(lines, filter, from, to) {
  return lines.filter((line) => isShownLine(line, filter, from, to))
}

// The kept lines (newest first) after a push: each pushed record of this
// stream goes on top, in turn, and the oldest beyond the cap fall out.
// Returns the same list when the push holds nothing for this stream.
export function withPushedLines(lines, pushed, streamId, max = MAX_LINES) {
  const id = Number(streamId)
  const mine = (pushed ?? []).filter((r) => r && Number(r.source_id) === id)
  if (mine.length === 0) return lines
  const next = mine.reverse().concat(lines)
  return next.length > max ? next.slice(0, max) : next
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
