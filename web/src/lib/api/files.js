// The file area of the service's working directory.
import { api, apiUrl, call } from './client.js'

export function filesApi(client = api) {
  return {
    // The folder at `path` with its entries.
    list: (path) => call('files', () => client.get(`/files?path=${encodeURIComponent(path)}`)),
    // A one-time token for downloading the file at `path`.
    downloadToken: (path) => call('download', () => client.get(`/files/download?path=${encodeURIComponent(path)}`)),
    createFolder: (name, path) => call('new folder', () => client.post('/files/folder', { name, path }), 'none'),
    upload: (form) => call('upload', () => client.upload('/files/upload', form), 'none'),
  }
}

// Where the browser downloads a file with the token of downloadToken.
export function downloadUrl(token) {
  return apiUrl(`/files/download/tmp?token=${encodeURIComponent(token)}`)
}

export const files = filesApi()
