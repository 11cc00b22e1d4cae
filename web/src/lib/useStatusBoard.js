// For the status board: this server's card and one per child server, live
// from the pushes: this host's figures from socket_state, the children from
// servers_status, the streams from dp. The uptime tree is read once when
// the board opens, and again when the push channel is back. `calls` are
// the stream calls (act, streamEvents) and the system calls (metrics,
// uptime).
import { computed, onMounted, ref, shallowRef } from 'vue'
import { processes } from '#api/processes.js'
import { system } from '#api/system.js'
import { t } from './i18n.js'
import { usePush } from './push.js'
import { getToken } from './session.js'
import { buildCards, withUptimes } from './statusBoard.js'
import { useStreamHealth } from './streamHealth.js'

export function useStatusBoard({ calls = { processes, system }, subscribe = usePush } = {}) {
  const metrics = ref(null)
  const uptime = ref(null)
  const servers = shallowRef([])
  const streams = shallowRef([])
  // Which streams keep ending, from the end events of the log push.
  const streamHealth = useStreamHealth(calls.processes)

  const cards = computed(() =>
    buildCards({ metrics: metrics.value, uptime: uptime.value, servers: servers.value, streams: streams.value, mainName: t('main_status.main_server') }),
  )

  async function load() {
    // Without a token the push client has already gone to the login page.
    if (!getToken()) return
    // Both at once: the metrics take a second of CPU sampling.
    const [m, u] = await Promise.allSettled([calls.system.metrics(), calls.system.uptime()])
    if (m.status === 'fulfilled') {
      if (m.value && metrics.value === null) metrics.value = m.value
    } else console.error(m.reason)
    if (u.status === 'fulfilled') {
      if (u.value) {
        uptime.value = u.value
        servers.value = withUptimes(servers.value, u.value)
      }
    } else console.error(u.reason)
  }

  const { lost } = subscribe(
    (data) => {
      if (data.socket_state?.system_metrics) metrics.value = data.socket_state.system_metrics
      if (data.servers_status) servers.value = withUptimes(data.servers_status, uptime.value)
      if (data.dp) {
        streamHealth.onList(data.dp)
        streams.value = data.dp
      }
      if (data.log) streamHealth.onLog(data.log)
    },
    { onReconnect: load },
  )

  // Start or stop a stream from its card.
  async function act(op, stream) {
    try {
      await calls.processes.act(stream.id, op)
    } catch (err) {
      console.error(err)
    }
  }

  onMounted(load)

  return { cards, lost, health: streamHealth.health, act }
}
