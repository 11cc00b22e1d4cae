// For the stream table: the streams of every server section, kept current
// by the stream-list and server-status pushes, with the profile names, the
// CPU readings, the end history, the table preferences and the single and
// bulk stream actions. Failed requests go to the console and leave the
// table as it was (a refused start or stop is also alerted with its
// reason); a 401 has already sent the browser to the login page. A pushed
// list keeps the records of the streams that did not change, so only their
// rows are drawn again. `calls` are the API clients.
import { computed, onMounted, ref, shallowRef } from 'vue'
import { ApiError } from '#api/client.js'
import { processes } from '#api/processes.js'
import { profiles as profilesApi } from '#api/profiles.js'
import { servers as serversApi } from '#api/servers.js'
import { settings as settingsApi } from '#api/settings.js'
import { t } from './i18n.js'
import { problemText } from './profileEditor.js'
import { usePush } from './push.js'
import { useSettings } from './settings.js'
import { useStreamHealth } from './streamHealth.js'
import {
  applyServerStatus,
  buildTable,
  bulkPlan,
  cycleSort,
  defaultColumns,
  defaultSorts,
  groupNames,
  keepUnchanged,
  makeSections,
  preferencesFrom,
  recordCpu,
  runBulk,
} from './streamTable.js'

export function useStreamTable({
  calls = { processes, profiles: profilesApi, servers: serversApi, settings: settingsApi },
  subscribe = usePush,
  settings = useSettings(),
} = {}) {
  const streams = shallowRef([])
  const sections = shallowRef(makeSections([]))
  const profiles = shallowRef(new Map())
  const cpuHistory = shallowRef(new Map())
  const columns = ref(defaultColumns())
  const sorts = ref(defaultSorts())
  const nameFilter = ref('')
  const groupFilter = ref('')
  const bulkRunning = ref(false)
  // Which streams keep ending, from the end events of the log push.
  const streamHealth = useStreamHealth(calls.processes)

  const table = computed(() =>
    buildTable(streams.value, sections.value, { nameFilter: nameFilter.value, groupFilter: groupFilter.value, sorts: sorts.value }),
  )
  const groups = computed(() => groupNames(streams.value))

  function setStreams(list) {
    const next = keepUnchanged(streams.value, Array.isArray(list) ? list : [])
    cpuHistory.value = recordCpu(cpuHistory.value, next)
    streamHealth.onList(next)
    streams.value = next
  }

  async function loadProfiles() {
    try {
      const list = await calls.profiles.list()
      if (list === undefined) return
      profiles.value = new Map((Array.isArray(list) ? list : []).map((p) => [p.id, p.profile?.name ?? '']))
    } catch (err) {
      console.error(err)
    }
  }

  async function loadServers() {
    try {
      const list = await calls.servers.list()
      if (list === undefined) return
      sections.value = makeSections(list)
    } catch (err) {
      console.error(err)
    }
  }

  async function loadStreams() {
    try {
      const list = await calls.processes.list()
      if (list === undefined) return
      setStreams(list)
    } catch (err) {
      console.error(err)
    }
  }

  // The preferences go to the settings at once, and into the settings store
  // so that the next visit of the page finds them.
  async function savePreferences() {
    const body = { stream_table: { ...columns.value }, sort_stream_table: { ...sorts.value } }
    const ci = settings.state.client_interfaces
    if (ci && typeof ci === 'object') {
      ci.stream_table = { ...body.stream_table }
      ci.sort_stream_table = { ...body.sort_stream_table }
    }
    try {
      await calls.settings.streamTable(body)
    } catch (err) {
      console.error(err)
    }
  }

  function setColumns(next) {
    columns.value = next
    savePreferences()
  }

  function sortBy(key) {
    sorts.value = cycleSort(sorts.value, key)
    savePreferences()
  }

  // One request for one stream; resolves to the ok reply (undefined after a
  // 401) and throws ApiError otherwise.
  function send(op, stream) {
    if (op === 'start' || op === 'stop' || op === 'copy') return calls.processes.act(stream.id, op)
    if (op === 'delete') return calls.processes.remove(stream.id)
    return Promise.resolve(undefined)
  }

  // A refused start or stop is told to the operator with the service's
  // reason (a stream whose profile is gone cannot start).
  function tellRefusal(err, stream) {
    const text = problemText(err.text, err.statusText, t('process.error'))
    globalThis.alert(`${stream.name}: ${text}`)
  }

  async function act(op, stream) {
    if (op === 'copy' && !globalThis.confirm(t('streams.copy_confirm', { name: stream.name }))) return
    if (op === 'delete' && !globalThis.confirm(t('streams.delete_confirm', { name: stream.name }))) return
    try {
      if ((await send(op, stream)) === undefined) return
    } catch (err) {
      console.error(err)
      if (err instanceof ApiError && err.answered && (op === 'start' || op === 'stop')) tellRefusal(err, stream)
    }
    await loadStreams()
  }

  // Over the list as it is now, one request at a time; a second press waits
  // for the first run to end.
  async function bulk(kind) {
    if (bulkRunning.value) return
    // It acts on every stream, those of child servers too: asked first,
    // with the number of streams it will act on.
    if (!globalThis.confirm(t(`streams.${kind}_all_confirm`, { count: bulkPlan(kind, streams.value).length }))) return
    bulkRunning.value = true
    try {
      const delayMs = Number(settings.state.start_delay) || 0
      const finished = await runBulk(kind, streams.value, { delayMs, send })
      if (finished) await loadStreams()
    } finally {
      bulkRunning.value = false
    }
  }

  const { lost } = subscribe(
    (data) => {
      if (data.servers_status) sections.value = applyServerStatus(sections.value, data.servers_status)
      if (data.dp) setStreams(data.dp)
      if (data.log) streamHealth.onLog(data.log)
    },
    { onReconnect: loadStreams },
  )

  onMounted(async () => {
    loadProfiles()
    await loadServers()
    const prefs = preferencesFrom(settings.state.client_interfaces)
    columns.value = prefs.stream_table
    sorts.value = prefs.sort_stream_table
    savePreferences()
    await loadStreams()
  })

  return {
    streams,
    table,
    groups,
    profiles,
    cpuHistory,
    columns,
    sorts,
    nameFilter,
    groupFilter,
    bulkRunning,
    lost,
    health: streamHealth.health,
    setColumns,
    sortBy,
    act,
    bulk,
  }
}
