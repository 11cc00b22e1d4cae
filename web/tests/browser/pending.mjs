// Routes and pushes that the pages call and this build of the service does
// not have yet. A test that needs one of them is skipped with its name;
// delete an entry once the service has it, and the tests that need it run.
export const MISSING = {}

// The skip reason of a test that needs `keys`, or false when all are there.
export function needs(...keys) {
  const missing = keys.filter((k) => k in MISSING).map((k) => MISSING[k])
  return missing.length ? `needs ${missing.join('; ')}` : false
}
