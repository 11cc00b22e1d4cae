// For the list pages (profiles, triggers, servers): a list read on opening
// through `read` (a named call; undefined after a 401), shaped by `shape`,
// with `loaded` once a reply came; `set` replaces it (a push), `load` reads
// it again, and `remove` deletes one entry after the operator confirmed
// `question` and then reads the list again. A failed call is written to
// the console and leaves the list as it was.
import { onMounted, ref } from 'vue'

const asList = (list) => (Array.isArray(list) ? list : [])

export function useList(read, { shape = asList } = {}) {
  const items = ref([])
  const loaded = ref(false)

  function set(list) {
    items.value = shape(list)
    loaded.value = true
  }

  async function load() {
    try {
      const list = await read()
      if (list === undefined) return
      set(list)
    } catch (err) {
      console.error(err)
    }
  }

  // `removeCall` deletes; nothing is read again after a 401.
  async function remove(question, removeCall) {
    if (!globalThis.confirm(question)) return
    try {
      if ((await removeCall()) === undefined) return
    } catch (err) {
      console.error(err)
    }
    await load()
  }

  onMounted(load)

  return { items, loaded, set, load, remove }
}
