// The file area of the service's working directory.
import { api, apiUrl, call, path } from './client.js'

/** @typedef {import('./records.js').FolderListing} FolderListing */

export function filesApi(client = api) {
  return {
    // The folder at `folder` with its entries.
    /** @returns {Promise<FolderListing | undefined>} */
    list: (folder) => call('files', () => client.get(path`/files?path=${folder}`)),
    // A one-time token for downloading the file at `file`.
    downloadToken: (file) => call('download', () => client.get(path`/files/download?path=${file}`)),
    createFolder: (name, folder) => call('new folder', () => client.post('/files/folder', { name, path: folder }), 'none'),
    upload: (form) => call('upload', () => client.upload('/files/upload', form), 'none'),
  }
}

// Where the browser downloads a file with the token of downloadToken.
export function downloadUrl(token) {
  return apiUrl(path`/files/download/tmp?token=${token}`)
}

export const files = filesApi()
