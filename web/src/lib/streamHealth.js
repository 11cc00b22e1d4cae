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
    // A stop the operator asked for ends a crash loop.
    const latched = r.message !== STOPPED_TEXT && times.length >= FAILING_ENDS
    next.set(r.source_id, { times, text: String(r.message ?? ''), latched })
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
  const times = recent([...stored, ...later], now).sort((a, b) => a - b)
  const latched = prev?.text !== STOPPED_TEXT && times.length >= FAILING_ENDS
  next.set(id, { times, text: prev?.text ?? '', latched })
  return next
}

// What the pages show of one stream: the ends within the window, the last
// end text, and whether it is failing: meant to run and ended at least
// FAILING_ENDS times lately, or not running again since an end that made
// it failing (a restart that waits, as after the restart limit, may wait
// longer than the window: the stream has not recovered meanwhile).
export function healthOf(stream, ends, now = Date.now()) {
  const entry = ends?.get(stream?.id)
  const count = entry ? recent(entry.times, now).length : 0
  const runs = typeof stream?.state?.pid === 'number' && stream.state.pid > 0
  const failing = stream?.is_active === true && (count >= FAILING_ENDS || (entry?.latched === true && !runs))
  return { count, text: entry?.text ?? '', failing }
}

// For pages: the end history of the listed streams, with `calls` the
// stream calls (their streamEvents) to read stored events with. Hand every log push to
// onLog and every stream list to onList; health(stream) reads it. The
// stored events of a stream are read once per visit, when it first ends
// on its own while meant to run, one stream at a time (a source that fails
// under many streams at once asks the database one by one). The streams
// that wait to start in the first list of the visit are asked at once: a
// page opened between two runs of a crash loop would otherwise show a
// plain start until the next end.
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

  let firstList = true
  function onList(streams) {
    const list = Array.isArray(streams) ? streams : []
    active = new Map(list.map((p) => [p?.id, p?.is_active === true]))
    if (!firstList || list.length === 0) return
    firstList = false
    for (const p of list) if (p?.is_active === true && !p.state && typeof p.id === 'number') fetchEvents(p.id)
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
