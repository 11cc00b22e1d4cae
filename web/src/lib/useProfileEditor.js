// For the profile editor: one profile (`pageId` "0" for a new one, whose
// type is chosen first), loaded on opening; its saving and its deletion,
// both going back to the profile list; and the text editor's height kept
// in the settings. A save that the service refuses is alerted and the form
// keeps what was typed. `calls` are the profile, stream and settings calls.
//
// A save of an existing profile reads it again first: when another save or
// a deletion came in between, the operator is told and asked before this
// one writes. A save that changes the profile restarts its streams and
// starts those that are stopped; when there are such, the operator is
// asked first, told how many.
import { onMounted, reactive, ref } from 'vue'
import { useRouter } from 'vue-router'
import { ApiError } from '#api/client.js'
import { processes } from '#api/processes.js'
import { profiles } from '#api/profiles.js'
import { settings as settingsApi } from '#api/settings.js'
import { t } from './i18n.js'
import { loadedProfile, newProfile, problemText, sameProfile, saveBody } from './profileEditor.js'
import { useSettings } from './settings.js'

export function useProfileEditor(
  pageId,
  { calls = { profiles, processes, settings: settingsApi }, router = useRouter(), settings = useSettings() } = {},
) {
  const isNew = pageId === '0'
  const profile = reactive(newProfile('manual'))
  const ready = ref(false)
  const choosing = ref(isNew)
  const busy = ref(false)
  // 'missing' or 'failed' when the profile cannot be shown.
  const problem = ref('')
  // The profile as the page read it, to tell a later change by others.
  let opened = null

  function chooseType(type) {
    Object.assign(profile, newProfile(type))
    choosing.value = false
    ready.value = true
  }

  onMounted(async () => {
    if (isNew) return
    try {
      const record = await calls.profiles.get(pageId)
      if (record === undefined) return
      if (!record) {
        problem.value = 'missing'
        throw new Error(`profile ${pageId}: not found`)
      }
      opened = record
      Object.assign(profile, loadedProfile(record))
      ready.value = true
    } catch (err) {
      if (!problem.value) problem.value = 'failed'
      console.error(err)
    }
  })

  // The height the operator dragged the editor to; kept in the settings
  // store once the service has taken it.
  async function saveHeight(height) {
    try {
      if ((await calls.settings.editorHeight(height)) === undefined) return
      const ci = settings.state.client_interfaces
      if (ci && typeof ci === 'object') ci.profiles_editor = { ...(ci.profiles_editor ?? {}), editor_height: height }
    } catch (err) {
      console.error(err)
    }
  }

  // Whether the operator goes on with a save after what the profile now is
  // (`current`, null when gone) was compared with what the page read; false
  // also after a 401.
  async function confirmed(current) {
    if (current === null) return globalThis.confirm(t('profiles.gone_confirm', { name: profile.name }))
    if (!sameProfile(current, opened) && !globalThis.confirm(t('profiles.changed_confirm', { name: profile.name }))) return false
    if (sameProfile(current, saveBody(profile))) return true
    const list = await calls.processes.list()
    if (list === undefined) return false
    const stopped = (Array.isArray(list) ? list : []).filter((s) => String(s?.profile_id) === pageId && !s.is_active).length
    return stopped === 0 || globalThis.confirm(t('profiles.save_starts', { count: stopped }))
  }

  async function save() {
    if (busy.value) return
    busy.value = true
    try {
      if (!isNew) {
        const current = await calls.profiles.get(pageId)
        if (current === undefined || !(await confirmed(current))) return
      }
      if ((await calls.profiles.save(pageId, saveBody(profile, opened))) === undefined) return
      await router.push('/profile')
    } catch (err) {
      if (err instanceof ApiError && err.answered) {
        globalThis.alert(problemText(err.text, err.statusText, t('profiles.error')))
        return
      }
      console.error(err)
      globalThis.alert(t('profiles.error'))
    } finally {
      busy.value = false
    }
  }

  // How many streams use this profile; null when the list cannot be read.
  async function usingStreams() {
    try {
      let list
      try {
        list = await calls.processes.list()
      } catch (err) {
        // An error status counts as unknown without a word; no answer is logged.
        if (err instanceof ApiError && err.answered) return null
        throw err
      }
      if (list === undefined) return null
      return (Array.isArray(list) ? list : []).filter((s) => String(s?.profile_id) === pageId).length
    } catch (err) {
      console.error(err)
      return null
    }
  }

  // Deleting stops every stream of the profile and leaves it without one:
  // the operator confirms first, told how many streams that is.
  async function remove() {
    if (busy.value) return
    busy.value = true
    try {
      const count = await usingStreams()
      const text =
        count === 0 ? t('profiles.delete_confirm', { name: profile.name }) : t('profiles.delete_confirm_used', { name: profile.name, count: count ?? '?' })
      if (!globalThis.confirm(text)) return
      if ((await calls.profiles.remove(pageId)) === undefined) return
      await router.push('/profile')
    } catch (err) {
      console.error(err)
    } finally {
      busy.value = false
    }
  }

  return { profile, ready, choosing, busy, problem, chooseType, saveHeight, save, remove }
}
