// For the stream editor: one stream (`pageId` "0" for a new one, `direct`
// for a new one with a command of its own). On opening it reads the
// profiles, the stream, the stream list (for the group suggestions) and
// the servers, in that order; it saves the whole record back, so that what
// the form does not show (id, triggers, restart limit) stays as it was, and
// then goes to the stream list. An existing stream that cannot be loaded
// sets `problem`, so that no empty record can replace it. `calls` are the
// stream, profile and server calls. A save of an existing stream reads it
// again first: when it was deleted or changed since the page read it, the
// operator is told and asked before this save writes.
import { onMounted, reactive, ref } from 'vue'
import { useRouter } from 'vue-router'
import { ApiError } from '#api/client.js'
import { processes } from '#api/processes.js'
import { profiles as profilesApi } from '#api/profiles.js'
import { servers as serversApi } from '#api/servers.js'
import { t } from './i18n.js'
import { groupSuggestions, loadedProcess, newProcess, saveBody } from './processEditor.js'
import { fieldMessages } from './profileEditor.js'

export function useProcessEditor(
  pageId,
  { direct = false, calls = { processes, profiles: profilesApi, servers: serversApi }, router = useRouter() } = {},
) {
  const isNew = pageId === '0'
  const process = reactive(newProcess(isNew && direct))
  const restartOnCrash = ref(true)
  const profiles = ref([])
  const groups = ref([])
  const servers = ref([])
  // The variables form shows only once the profiles are there: pairing with
  // an empty variable list would drop the stream's values.
  const profilesLoaded = ref(false)
  const recordReady = ref(isNew)
  const saving = ref(false)
  // 'missing' or 'failed' when the stream cannot be shown.
  const problem = ref('')
  // The record as the page read it, to tell a later change by others.
  let opened = null

  async function loadProfiles() {
    const list = await calls.profiles.list()
    if (list === undefined) return false
    profiles.value = Array.isArray(list) ? list : []
    profilesLoaded.value = true
    return true
  }

  async function loadProcess() {
    const record = await calls.processes.get(pageId)
    if (record === undefined) return false
    if (!record) {
      problem.value = 'missing'
      throw new Error(`process ${pageId}: not found`)
    }
    opened = JSON.stringify(record)
    const { process: p, restartOnCrash: on } = loadedProcess(record)
    for (const key of Object.keys(process)) delete process[key]
    Object.assign(process, p)
    restartOnCrash.value = on
    recordReady.value = true
    return true
  }

  async function loadGroups() {
    const list = await calls.processes.list()
    if (list === undefined) return
    groups.value = groupSuggestions(list)
  }

  async function loadServers() {
    // Without child servers the list is null.
    const list = await calls.servers.list()
    if (list === undefined) return
    if (list !== null && !Array.isArray(list)) throw new Error('servers: not a list')
    servers.value = list ?? []
  }

  // Each load that fails is written to the console and leaves its part as it
  // was; a 401 has already gone to the login page, and nothing more runs.
  async function attempt(fn) {
    try {
      return await fn()
    } catch (err) {
      console.error(err)
      return true
    }
  }

  onMounted(async () => {
    if ((await attempt(loadProfiles)) === false) return
    if (!isNew && (await attempt(loadProcess)) === false) return
    if (!recordReady.value && !problem.value) problem.value = 'failed'
    await attempt(loadGroups)
    await attempt(loadServers)
  })

  // Whether the operator goes on after the stream was read again; false
  // also after a 401.
  async function confirmed() {
    const current = await calls.processes.get(pageId)
    if (current === undefined) return false
    if (!current) return globalThis.confirm(t('process.gone_confirm', { name: process.name }))
    return JSON.stringify(current) === opened || globalThis.confirm(t('process.changed_confirm', { name: process.name }))
  }

  async function save() {
    if (saving.value) return
    saving.value = true
    try {
      if (!isNew && !(await confirmed())) return
      if ((await calls.processes.save(pageId, saveBody(process, restartOnCrash.value))) === undefined) return
      await router.push('/streams')
    } catch (err) {
      if (err instanceof ApiError && err.answered) {
        // A record the validation refused names its fields; any other refusal
        // is told by its status.
        const fields = fieldMessages(err.text)
        globalThis.alert(fields || `${t('process.error')}: ${err.statusText || err.status}`)
        return
      }
      // No answer (the service is away): the form keeps what was typed.
      console.error(err)
      globalThis.alert(t('process.save_failed'))
    } finally {
      saving.value = false
    }
  }

  return { process, restartOnCrash, profiles, groups, servers, profilesLoaded, recordReady, saving, problem, save }
}
