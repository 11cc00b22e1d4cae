// Routes and pushes that the pages call and this build of the service does
// not have yet. A test that needs one of them is skipped with its name;
// delete an entry once the service has it, and the tests that need it run.
export const MISSING = {
  servers: 'the server routes /api/servers (list, GET/PUT/DELETE /{id}, GET /{id}/logs)',
  system: 'the system routes GET /api/system/metrics and GET /api/system/uptime',
  settings: 'the settings routes GET/POST /api/settings, POST /api/settings/api_key and /api/settings/dashboard/hide',
  files: 'the file routes GET /api/files, POST /api/files/folder, POST /api/files/upload, GET /api/files/download(/tmp)',
  pushes: 'the socket_state and servers_status pushes',
}

// The skip reason of a test that needs `keys`, or false when all are there.
export function needs(...keys) {
  const missing = keys.filter((k) => k in MISSING).map((k) => MISSING[k])
  return missing.length ? `needs ${missing.join('; ')}` : false
}
