// For the file area, one folder level at a time: the listing of the shown
// folder, moving to another folder, downloading a file through a temporary
// link, creating a folder and uploading a file (each followed by a fresh
// listing). The first listing is of the service's current folder, when the
// component is mounted. `calls` are the file calls.
import { onMounted, ref } from 'vue'
import { ApiError } from '#api/client.js'
import { downloadUrl, files as filesApi } from '#api/files.js'
import { t } from './i18n.js'
import { joinPath } from './processEditor.js'

// The top of the file area as a refused parent showed it, for every opening
// of the file area until the page is loaded again.
let knownTop = null

export function useFileArea({ calls = filesApi, linkOf = downloadUrl } = {}) {
  const shownPath = ref('/')
  const folders = ref([])
  const files = ref([])
  const loading = ref(false)
  const busy = ref(false)
  // null, "switched_off" (the file browser is off in the settings),
  // "no_access" (another 403) or "network" (any other failure)
  const failure = ref(null)
  // The top of the file area, once known: the service does not tell it, but
  // refuses a listing above it, and the folder whose parent it refused is the
  // top. The page then offers no parent there (nor on later openings).
  const root = ref(knownTop)

  // The listing of `path` (the empty path is the service's current folder);
  // afterwards the shown path is the reply's. `above` marks the parent of
  // the shown folder, which the service refuses at the top of its area.
  async function load(path, { above = false } = {}) {
    loading.value = true
    failure.value = null
    try {
      let folder
      try {
        folder = await calls.list(path)
      } catch (err) {
        if (!(err instanceof ApiError) || !err.answered) throw err
        const text = err.text.trim()
        if (err.status === 403) {
          // The service refuses every listing while its file browser is off.
          failure.value = text.includes('Directory listing is disabled') ? 'switched_off' : 'no_access'
          return
        }
        if (above && text.includes('outside working directory')) {
          knownTop = root.value = shownPath.value
          return
        }
        throw err
      }
      if (folder === undefined) return
      if (!folder || typeof folder !== 'object') throw new Error('files: not a folder listing')
      shownPath.value = typeof folder.path === 'string' && folder.path !== '' ? folder.path : path || '/'
      folders.value = Array.isArray(folder.folders) ? folder.folders : []
      files.value = Array.isArray(folder.files) ? folder.files : []
    } catch (err) {
      console.error(err)
      failure.value = 'network'
    } finally {
      loading.value = false
    }
  }

  const reload = () => load(shownPath.value)

  // A download goes through a temporary link: the token of the file, then the
  // browser fetches the link, which needs no login token.
  async function download(name) {
    try {
      const reply = await calls.downloadToken(joinPath(shownPath.value, name))
      if (reply === undefined) return
      const { token } = reply
      globalThis.location.assign(linkOf(token))
    } catch (err) {
      console.error(err)
      globalThis.alert(t('files.download_failed'))
    }
  }

  // A folder of the (trimmed, not empty) name in the shown folder.
  async function createFolder(name) {
    busy.value = true
    try {
      if ((await calls.createFolder(name, shownPath.value)) === undefined) return
      await reload()
    } catch (err) {
      if (err instanceof ApiError && err.answered) globalThis.alert(`${t('files.folder_failed')}: ${err.text.trim()}`)
      else console.error(err)
    } finally {
      busy.value = false
    }
  }

  // The service reads "path" before it meets the file, so it goes first.
  async function upload(file) {
    const form = new FormData()
    form.append('path', shownPath.value)
    form.append('file', file, file.name)
    busy.value = true
    try {
      if ((await calls.upload(form)) === undefined) return
      await reload()
    } catch (err) {
      if (err instanceof ApiError && err.answered) globalThis.alert(`${t('files.upload_failed')}: ${err.text.trim()}`)
      else console.error(err)
    } finally {
      busy.value = false
    }
  }

  onMounted(() => load(''))

  return { shownPath, folders, files, loading, busy, failure, root, load, download, createFolder, upload }
}
