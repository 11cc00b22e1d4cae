// For the stream log: a stream's output lines, loaded from the service on
// opening and on every change of the filters, kept current from the push
// channel (newest first, at most MAX_LINES), filtered on the page, and
// cleared on request. `calls` are the stream calls (log, clearLog).
import { computed, onMounted, reactive, ref, watch } from 'vue'
import { processes } from '#api/processes.js'
import { t } from './i18n.js'
import { usePush } from './push.js'
import { MAX_LINES, defaultTimeFields, emptyTimeFields, logQueryBody, shownLines, withPushedLines, wrapTimeFields } from './streamLog.js'

const FIELD_KEYS = ['fromDate', 'fromHour', 'fromMinute', 'toDate', 'toHour', 'toMinute']

export function useLogLines(streamId, { calls = processes, subscribe = usePush } = {}) {
  const lines = ref([])
  const filter = ref('')
  const fields = reactive(defaultTimeFields())

  const body = computed(() => logQueryBody(filter.value, fields))
  const shown = computed(() => shownLines(lines.value, filter.value, body.value.from, body.value.to))

  // Only the reply to the latest query may replace the lines.
  let querySeq = 0
  async function load() {
    const seq = ++querySeq
    try {
      const data = await calls.log(streamId, MAX_LINES, body.value)
      if (data === undefined) return
      if (seq === querySeq) lines.value = Array.isArray(data) ? data : []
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

  onMounted(load)

  const { lost } = subscribe(
    (data) => {
      if (data.log) lines.value = withPushedLines(lines.value, data.log, streamId)
    },
    { onReconnect: load },
  )

  function clearTimeFields() {
    Object.assign(fields, emptyTimeFields())
  }

  async function clearLog() {
    if (!globalThis.confirm(t('log.confirm_clear'))) return
    try {
      if ((await calls.clearLog(streamId)) === undefined) return
      lines.value = []
    } catch (err) {
      console.error(err)
    }
  }

  return { lines, filter, fields, shown, lost, clearTimeFields, clearLog }
}
