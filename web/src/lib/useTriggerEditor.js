// For the trigger editor: one trigger (`pageId` "0" for a new one), loaded
// on opening, and its saving, which goes back to the trigger list; a save
// that the service refuses is alerted and the form keeps what was typed.
// For the trigger's streams: the list with a box each, and attaching or
// detaching one. `calls` are the trigger calls.
import { onMounted, reactive, ref } from 'vue'
import { useRouter } from 'vue-router'
import { ApiError } from '#api/client.js'
import { triggers } from '#api/triggers.js'
import { t } from './i18n.js'
import { plainText } from './profileEditor.js'
import { loadedTrigger, newTrigger, saveBody } from './triggerEditor.js'

export function useTriggerEditor(pageId, { calls = triggers, router = useRouter() } = {}) {
  const isNew = pageId === '0'
  const trigger = reactive(newTrigger())
  const builtIn = ref(false)
  const ready = ref(isNew)
  const saving = ref(false)
  // 'missing' or 'failed' when the trigger cannot be shown.
  const problem = ref('')

  onMounted(async () => {
    if (isNew) return
    try {
      const record = await calls.get(pageId)
      if (record === undefined) return
      const loaded = loadedTrigger(record)
      if (!loaded) {
        problem.value = 'missing'
        throw new Error(`trigger ${pageId}: not found`)
      }
      Object.assign(trigger, loaded.trigger)
      builtIn.value = loaded.builtIn
      ready.value = true
    } catch (err) {
      if (!problem.value) problem.value = 'failed'
      console.error(err)
    }
  })

  async function save() {
    if (saving.value) return
    saving.value = true
    try {
      if ((await calls.save(pageId, saveBody(trigger, builtIn.value))) === undefined) return
      await router.push('/trigger')
    } catch (err) {
      if (err instanceof ApiError && err.answered) {
        globalThis.alert(plainText(err.text, err.statusText, t('triggers.error')))
        return
      }
      console.error(err)
      globalThis.alert(t('triggers.error'))
    } finally {
      saving.value = false
    }
  }

  return { trigger, builtIn, ready, saving, problem, save }
}

// Clicking a box detaches the trigger when it was attached and attaches it
// otherwise; the box changes once the service has done it.
export function useTriggerChannels(triggerId, { calls = triggers } = {}) {
  const channels = ref([])
  const loaded = ref(false)
  const pending = ref(new Set())

  onMounted(async () => {
    try {
      const list = await calls.channels(triggerId)
      if (list === undefined) return
      channels.value = Array.isArray(list) ? list.map((c) => ({ id: c.id, name: String(c.name ?? ''), seted: c.seted === true })) : []
      loaded.value = true
    } catch (err) {
      console.error(err)
    }
  })

  async function toggle(channel) {
    if (pending.value.has(channel.id)) return
    pending.value = new Set([...pending.value, channel.id])
    try {
      if ((await calls.toggleChannel(triggerId, channel)) === undefined) return
      channel.seted = !channel.seted
    } catch (err) {
      console.error(err)
    } finally {
      const next = new Set(pending.value)
      next.delete(channel.id)
      pending.value = next
    }
  }

  return { channels, loaded, pending, toggle }
}
