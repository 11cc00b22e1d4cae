// Builds the single-page UI into .output/public, the tree that the service
// compiles into its executable. Besides the bundle, the tree holds one copy
// of the page shell per top-level UI route (so a path such as /streams names
// a file of its own), 200.html and 404.html, and the build's identifier.
import { randomUUID } from 'node:crypto'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

const outDir = resolve(import.meta.dirname, '.output/public')
const assetsDir = '_app'
const routeFolders = ['dashboard', 'files', 'login', 'profile', 'server', 'settings', 'streams', 'trigger']

function shellPages() {
  const build = { id: randomUUID(), timestamp: Date.now() }
  return {
    name: 'shell-pages',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const config = {
          baseURL: '/',
          assetsDir,
          buildId: build.id,
          buildTimestamp: build.timestamp,
          i18n: {
            locales: ['en', 'ru', 'sr', 'es'],
            defaultLocale: 'en',
            detectBrowserLanguage: { cookieKey: 'i18n_redirected', redirectOn: 'root' },
          },
        }
        const entry = html.match(/<script type="module" crossorigin src="([^"]+)"><\/script>/)
        const preload = entry ? `<link rel="modulepreload" crossorigin href="${entry[1]}">\n` : ''
        const block = `<script type="application/json" id="app-config">${JSON.stringify(config)}</script>\n`
        return html.replace('</head>', `${preload}${block}</head>`)
      },
    },
    closeBundle() {
      const shell = readFileSync(join(outDir, 'index.html'))
      for (const name of ['200.html', '404.html']) writeFileSync(join(outDir, name), shell)
      for (const folder of routeFolders) {
        mkdirSync(join(outDir, folder), { recursive: true })
        writeFileSync(join(outDir, folder, 'index.html'), shell)
      }
      const builds = join(outDir, assetsDir, 'builds')
      mkdirSync(join(builds, 'meta'), { recursive: true })
      writeFileSync(join(builds, 'latest.json'), JSON.stringify(build))
      writeFileSync(join(builds, 'meta', `${build.id}.json`), JSON.stringify({ ...build, matcher: {}, prerendered: [] }))
    },
  }
}

export default defineConfig({
  plugins: [vue(), tailwindcss(), shellPages()],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir,
    // The service serves these files byte for byte; nothing is inlined as
    // data URLs so every asset keeps a path of its own.
    assetsInlineLimit: 0,
  },
})
