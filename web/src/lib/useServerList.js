// For the child-server list: the servers, read on opening, replaced by
// every server-status push and read again when the push channel is back;
// and their deletion, which first says how many streams are placed on the
// server. `calls` are the server calls (list, remove) and the stream calls
// (list).
import { processes } from '#api/processes.js'
import { servers as serversApi } from '#api/servers.js'
import { t } from './i18n.js'
import { usePush } from './push.js'
import { useList } from './useList.js'

export function useServerList({ calls = { servers: serversApi, processes }, subscribe = usePush } = {}) {
  const { items: servers, loaded, set, load, remove: removeEntry } = useList(() => calls.servers.list())

  // The number of streams placed on a server, or null when the list cannot
  // be read (undefined after a 401).
  async function streamsOn(server) {
    try {
      const list = await calls.processes.list()
      if (list === undefined) return undefined
      return (Array.isArray(list) ? list : []).filter((p) => p?.server_id === server.id).length
    } catch (err) {
      console.error(err)
      return null
    }
  }

  // Deleting a server leaves its streams running there, unplaced here and
  // without a Stop: the question says how many that concerns.
  async function remove(server) {
    const count = await streamsOn(server)
    if (count === undefined) return
    const question = count ? t('servers.delete_confirm_used', { name: server.name, count }) : t('servers.delete_confirm', { name: server.name })
    await removeEntry(question, () => calls.servers.remove(server.id))
  }

  const { lost } = subscribe(
    (data) => {
      if (data.servers_status) set(data.servers_status)
    },
    { onReconnect: load },
  )

  return { servers, loaded, lost, remove }
}
