// A tiny server for the browser tests, on 127.0.0.1 only: the built UI tree
// with the service's rule (the file a path names, else the root page shell)
// and, when given, a few API answers of the test's own.
import { createServer } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.ico': 'image/vnd.microsoft.icon',
}

async function readFileIn(root, urlPath) {
  let rel = normalize(`/${urlPath}`)
  if (!extname(rel)) rel = join(rel, 'index.html')
  const file = join(root, rel)
  const st = await stat(file).catch(() => null)
  if (!st?.isFile()) return null
  return { body: await readFile(file), type: TYPES[extname(file)] ?? '' }
}

// `api(req, body)` may answer { status, type, body } for a request, or null.
export async function startServer(root, api = () => null) {
  const server = createServer(async (req, res) => {
    const chunks = []
    for await (const c of req) chunks.push(c)
    const url = new URL(req.url, 'http://x')
    const answer = await api(req, Buffer.concat(chunks).toString(), url)
    if (answer) {
      res.writeHead(answer.status, { 'Content-Type': answer.type ?? 'text/plain; charset=utf-8' })
      res.end(answer.body ?? '')
      return
    }
    const file = (await readFileIn(root, decodeURIComponent(url.pathname))) ?? (await readFileIn(root, '/'))
    if (!file) {
      res.writeHead(404)
      res.end()
      return
    }
    res.writeHead(200, { 'Content-Type': file.type })
    res.end(file.body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}
