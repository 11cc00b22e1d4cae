// The profile pages' rules, kept apart from their components: the profiles
// a user is shown, the record of a new or loaded profile, the body of a
// save, the application choices and the text of a refused request. Pure
// functions.
import { HIDDEN_PROFILE_PREFIX } from './processEditor.js'

export const PROFILE_TYPES = ['manual', 'constructor']

// A profile's type; an empty or unknown value counts as "manual".
export function profileType(profile) {
  return profile?.profile_type === 'constructor' ? 'constructor' : 'manual'
}

// The entries of the profile list shown to the user: without the hidden
// profiles that direct-command streams keep.
export function visibleProfiles(list) {
  return (Array.isArray(list) ? list : [])
    .filter((e) => e && e.profile && !String(e.profile.name ?? '').startsWith(HIDDEN_PROFILE_PREFIX))
    .map((e) => ({ id: e.id, name: String(e.profile.name ?? ''), type: profileType(e.profile) }))
}

export function newProfile(type) {
  return { name: '', command: '', application: null, variable: null, profile_type: PROFILE_TYPES.includes(type) ? type : 'manual' }
}

// A profile as GET /profiles/{id} returned it, ready for the form; the
// type is fixed from here on.
export function loadedProfile(record) {
  const p = record ?? {}
  return {
    name: String(p.name ?? ''),
    command: String(p.command ?? ''),
    application: p.application ?? null,
    variable: p.variable ?? null,
    profile_type: profileType(p),
  }
}

// The body of PUT /profiles/{id}: the fields as held, the name trimmed.
// A manual profile whose `stored` record states no type is saved without
// one, as it was, so that saving it unchanged changes nothing.
export function saveBody(profile, stored = null) {
  const type = profileType(profile)
  return {
    name: String(profile.name ?? '').trim(),
    command: String(profile.command ?? ''),
    application: profile.application ?? null,
    variable: profile.variable ?? null,
    profile_type: type === 'manual' && stored && !stored.profile_type ? '' : type,
  }
}

// Whether two profiles hold the same fields a save writes (the variables
// are derived from the command).
export function sameProfile(a, b) {
  const x = saveBody(loadedProfile(a))
  const y = saveBody(loadedProfile(b))
  return x.name === y.name && x.command === y.command && x.application === y.application && x.profile_type === y.profile_type
}

// The application choices: the main application as id 0 (when the
// settings name one), then the alternative applications by their paths.
// No entries: the selection is disabled.
export function applicationOptions(settings) {
  const opts = []
  const main = settings?.main_application
  if (typeof main === 'string' && main !== '') opts.push({ value: 0, label: main })
  for (const app of Array.isArray(settings?.alternative_applications) ? settings.alternative_applications : []) {
    if (app && Number(app.id) > 0) opts.push({ value: Number(app.id), label: String(app.path ?? '') })
  }
  return opts
}

// The selection's value of a held application (null is the main one) and
// back.
export const applicationValue = (application) => (application === null || application === undefined ? 0 : Number(application))
export const applicationFromValue = (value) => (Number(value) > 0 ? Number(value) : null)

// The text of a refused request from its status text and body: for a
// problem-details body the field messages joined by line breaks, else its
// detail, title or error; for a body that is not JSON the error word and
// the status text.
export function problemText(bodyText, statusText, errorWord) {
  let body
  try {
    body = JSON.parse(bodyText)
  } catch {
    return statusText ? `${errorWord}: ${statusText}` : errorWord
  }
  if (body && typeof body === 'object') {
    const fields = fieldMessages(body)
    if (fields) return fields
    for (const key of ['detail', 'title', 'error']) {
      if (typeof body[key] === 'string' && body[key] !== '') return body[key]
    }
  }
  return errorWord
}

// The messages of a problem-details reply's `fields` (a parsed body, or its
// text), joined by line breaks; '' when it has none.
export function fieldMessages(body) {
  if (typeof body === 'string') {
    try {
      body = JSON.parse(body)
    } catch {
      return ''
    }
  }
  const fields = body && typeof body === 'object' && body.fields && typeof body.fields === 'object' ? body.fields : {}
  return Object.values(fields)
    .filter((v) => v !== '' && v !== null && v !== undefined)
    .map(String)
    .join('\n')
}

// The text of a refused plain-text reply (the trigger routes): the message,
// else the error word and the status text.
export function plainText(bodyText, statusText, errorWord) {
  const text = String(bodyText ?? '').trim()
  if (text !== '') return text
  return statusText ? `${errorWord}: ${statusText}` : errorWord
}
