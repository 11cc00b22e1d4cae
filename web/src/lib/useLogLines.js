// For the stream log: a stream's output lines, loaded from the service on
// opening and on every change of the filters, kept current from the push
// channel (newest first, at most MAX_LINES), filtered on the page, and
// cleared on request. `calls` are the stream calls (log, clearLog);
// `formatTime` makes a line's time text, once per line.
//
// Each line is an entry of its own (logEntry) that is never replaced while
// it is kept, so a push renders only the lines it brings. While the
// operator reads further down (`hold(true)`), pushed lines wait instead of
// moving what is read; `waiting` counts them, and `hold(false)` puts them
// on top.
import { computed, onMounted, reactive, ref, shallowRef, watch } from 'vue'
import { processes } from '#api/processes.js'
import { t } from './i18n.js'
import { usePush } from './push.js'
import {
  MAX_LINES,
  defaultTimeFields,
  emptyTimeFields,
  logEntry,
  logQueryBody,
  pushedForStream,
  reformatEntry,
  shownEntries,
  withNewerEntries,
  wrapTimeFields,
} from './streamLog.js'

const FIELD_KEYS = ['fromDate', 'fromHour', 'fromMinute', 'toDate', 'toHour', 'toMinute']
// A fixed moment whose text changes exactly when the time format does.
const FORMAT_PROBE = '2001-02-03T04:05:06Z'

export function useLogLines(streamId, { calls = processes, subscribe = usePush, formatTime = String } = {}) {
  const lines = shallowRef([])
  const filter = ref('')
  const fields = reactive(defaultTimeFields())
  const held = ref(false)
  const waiting = ref(0)
  // The records pushed while held, oldest first, at most MAX_LINES.
  let pending = []
  let nextKey = 0

  const entry = (record) => logEntry(record, ++nextKey, formatTime)
  const body = computed(() => logQueryBody(filter.value, fields))
  const shown = computed(() => shownEntries(lines.value, filter.value, body.value.from, body.value.to))

  function replaceLines(records) {
    pending = []
    waiting.value = 0
    lines.value = records.map(entry)
  }

  // Only the reply to the latest query may replace the lines.
  let querySeq = 0
  async function load() {
    const seq = ++querySeq
    try {
      const data = await calls.log(streamId, MAX_LINES, body.value)
      if (data === undefined) return
      if (seq === querySeq) replaceLines(Array.isArray(data) ? data : [])
    } catch (err) {
      console.error(err)
    }
  }

  watch(filter, load)
  watch(
    () => FIELD_KEYS.map((k) => fields[k]),
    () => {
      // A wrapped field changes the fields again; that change loads.
      const wrapped = wrapTimeFields(fields)
      if (FIELD_KEYS.some((k) => wrapped[k] !== fields[k])) {
        Object.assign(fields, wrapped)
        return
      }
      load()
    },
  )
  watch(
    () => formatTime(FORMAT_PROBE),
    () => {
      lines.value = lines.value.map((e) => reformatEntry(e, formatTime))
    },
  )

  onMounted(load)

  const { lost } = subscribe(
    (data) => {
      if (!data.log) return
      const mine = pushedForStream(data.log, streamId)
      if (mine.length === 0) return
      if (held.value) {
        pending = pending.concat(mine)
        if (pending.length > MAX_LINES) pending = pending.slice(pending.length - MAX_LINES)
        waiting.value += mine.length
        return
      }
      lines.value = withNewerEntries(lines.value, mine.map(entry))
    },
    { onReconnect: load },
  )

  // Whether pushed lines wait; letting go puts the waiting ones on top.
  function hold(on) {
    held.value = on
    if (on || pending.length === 0) return
    lines.value = withNewerEntries(lines.value, pending.map(entry))
    pending = []
    waiting.value = 0
  }

  function clearTimeFields() {
    Object.assign(fields, emptyTimeFields())
  }

  async function clearLog() {
    if (!globalThis.confirm(t('log.confirm_clear'))) return
    try {
      if ((await calls.clearLog(streamId)) === undefined) return
      replaceLines([])
    } catch (err) {
      console.error(err)
    }
  }

  return { lines, filter, fields, shown, lost, held, waiting, hold, clearTimeFields, clearLog }
}
