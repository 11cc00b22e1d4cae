// How often each stream's runs ended lately, and the text of its last end,
// from what the service already sends: the end events of the log push
// (event 2, its message the end text) and, to know the ends from before
// the page was opened, the stream's stored events. A stream that is meant
// to run and keeps ending is failing, whatever its pid says at the moment:
// a child that exits at once is "starting" or "active" in every sample.
import { onBeforeUnmount, onMounted, ref, shallowRef } from 'vue'

export const EVENT_STARTED = 1
export const EVENT_ENDED = 2
// What counts as lately, and how many ends in it make a failing stream.
export const WINDOW_MS = 10 * 60_000
export const FAILING_ENDS = 3
// The end text of a stop the operator asked for.
export const STOPPED_TEXT = 'Process stopped'

const timeOf = (v, fallback) => {
  const ms = Date.parse(v ?? '')
  return Number.isFinite(ms) ? ms : fallback
}

const recent = (times, now) => times.filter((ms) => now - ms < WINDOW_MS)

// The end records of a log push added to `ends` (id to { times, text },
// the times ascending). Returns the new map and the ids that ended, or the
// same map when no record ended a run.
export function recordEnds(ends, records, now = Date.now()) {
  if (!Array.isArray(records)) return { ends, ended: [] }
  let next = ends
  const ended = []
  for (const r of records) {
    if (!r || r.event !== EVENT_ENDED || typeof r.source_id !== 'number') continue
    if (next === ends) next = new Map(ends)
    const prev = next.get(r.source_id)
    const times = recent([...(prev?.times ?? []), timeOf(r.timestamp, now)], now).sort((a, b) => a - b)
    next.set(r.source_id, { times, text: String(r.message ?? '') })
    ended.push(r)
  }
  return { ends: next, ended }
}

// The stored events of one stream (GET /processes/{id}/stream_events)
// merged into `ends`: their end times within the window, and the pushed
// ends newer than the newest stored one (not stored yet when asked).
export function mergeEvents(ends, id, events, now = Date.now()) {
  const stored = (Array.isArray(events) ? events : [])
    .filter((e) => e && e.event === EVENT_ENDED)
    .map((e) => timeOf(e.timestamp, NaN))
    .filter(Number.isFinite)
  const newest = stored.length ? Math.max(...stored) : -Infinity
  const prev = ends.get(id)
  const later = (prev?.times ?? []).filter((ms) => ms > newest)
  const next = new Map(ends)
  next.set(id, { times: recent([...stored, ...later], now).sort((a, b) => a - b), text: prev?.text ?? '' })
  return next
}

// What the pages show of one stream: the ends within the window, the last
// end text, and whether it is failing (meant to run and ended at least
// FAILING_ENDS times lately).
export function healthOf(stream, ends, now = Date.now()) {
  const entry = ends?.get(stream?.id)
  const count = entry ? recent(entry.times, now).length : 0
  return { count, text: entry?.text ?? '', failing: stream?.is_active === true && count >= FAILING_ENDS }
}

// For pages: the end history of the listed streams, with `calls` the
// stream calls (their streamEvents) to read stored events with. Hand every log push to
// onLog and every stream list to onList; health(stream) reads it. The
// stored events of a stream are read once per visit, when it first ends
// on its own while meant to run, one stream at a time (a source that fails
// under many streams at once asks the database one by one).
export function useStreamHealth(calls, { tickMs = 5000 } = {}) {
  const ends = shallowRef(new Map())
  const now = ref(Date.now())
  let active = new Map()
  const asked = new Set()
  const queue = []
  let running = false
  let left = false
  let timer = null

  async function drain() {
    if (running) return
    running = true
    while (queue.length && !left) {
      const id = queue.shift()
      try {
        const events = await calls.streamEvents(id)
        if (events === undefined) break
        ends.value = mergeEvents(ends.value, id, events)
      } catch (err) {
        console.error(err)
      }
    }
    running = false
  }

  function fetchEvents(id) {
    if (asked.has(id)) return
    asked.add(id)
    queue.push(id)
    drain()
  }

  function onLog(records) {
    const got = recordEnds(ends.value, records)
    if (got.ends === ends.value) return
    ends.value = got.ends
    now.value = Date.now()
    for (const r of got.ended) {
      if (r.message !== STOPPED_TEXT && active.get(r.source_id)) fetchEvents(r.source_id)
    }
  }

  function onList(streams) {
    active = new Map((Array.isArray(streams) ? streams : []).map((p) => [p?.id, p?.is_active === true]))
  }

  onMounted(() => {
    timer = globalThis.setInterval(() => {
      now.value = Date.now()
    }, tickMs)
  })
  onBeforeUnmount(() => {
    left = true
    globalThis.clearInterval(timer)
  })

  return { onLog, onList, health: (stream) => healthOf(stream, ends.value, now.value) }
}
