// For the up/down log of one server (0 is this one): its rows, read when
// the component is mounted, and the state of that read ("loading", "ready"
// or "failed"). `calls` are the server calls (logs).
import { onMounted, ref } from 'vue'
import { servers } from '#api/servers.js'

export function useServerLog(serverId, { calls = servers } = {}) {
  const rows = ref([])
  const state = ref('loading')

  async function load() {
    try {
      const page = await calls.logs(serverId)
      if (page === undefined) return
      rows.value = Array.isArray(page?.data) ? page.data : []
      state.value = 'ready'
    } catch (err) {
      console.error(err)
      state.value = 'failed'
    }
  }

  onMounted(load)

  return { rows, state }
}
