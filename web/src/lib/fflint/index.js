// fflint, the validator of ffmpeg commands: errors, warnings and notes in a
// raw layer (the tokens as written) and three model layers over the parsed
// record (field values, consistency, broadcast practice), in English or
// Russian. Runs in the browser on every change; pure functions.
import { parse } from '../ffcommand/parse.js'
import { rawFindings } from './raw.js'
import { fieldFindings } from './fields.js'
import { RULES, context } from './rules.js'
import en from './messages/en.js'
import ru from './messages/ru.js'

export { RULES } from './rules.js'
export { FIELD_CHECKS } from './fields.js'

export const MESSAGE_TABLES = { en, ru }
export const SEVERITY_RANK = { error: 3, warning: 2, info: 1 }

// The part of a profile template that is the command: without comment
// lines, and without what follows "WHERE" (the variable declarations) or
// "NAME" (the profile's name), as the service reads it.
export function commandPart(template) {
  const kept = String(template ?? '')
    .split('\n')
    .filter((line) => !line.trim().startsWith('//'))
    .join('\n')
  let text = kept
  for (const word of ['WHERE', 'NAME']) {
    const at = text.indexOf(word)
    if (at !== -1) text = text.slice(0, at)
  }
  return text
}

function format(template, params) {
  return template.replace(/\{(\w+)\}/g, (m, name) => (params[name] !== undefined && params[name] !== null ? String(params[name]) : m))
}

// The message and hint of a finding in `lang` ("ru" picks the Russian
// table, anything else the English one). An id missing from the chosen
// table falls back to the English table, then to the rule's own message,
// then to the id itself.
export function findingText(finding, lang = 'en', tables = MESSAGE_TABLES) {
  const chosen = (lang === 'ru' ? tables.ru : tables.en) ?? {}
  const english = tables.en ?? {}
  const params = { ...(finding.params ?? {}) }
  if (finding.flag && params.flag === undefined) params.flag = finding.flag
  if (params.label !== undefined) params.label = chosen.labels?.[params.label] ?? english.labels?.[params.label] ?? params.label
  const template = chosen.messages?.[finding.id] ?? english.messages?.[finding.id] ?? finding.ruleMessage ?? finding.id
  const hint = chosen.hints?.[finding.id] ?? english.hints?.[finding.id]
  return { message: format(template, params), hint: hint === undefined ? undefined : format(hint, params) }
}

// One finding per group, the most severe; of equally severe findings the
// first one stays. The order is that of the findings kept.
export function groupFindings(findings) {
  const best = new Map()
  findings.forEach((f, index) => {
    const cur = best.get(f.group)
    if (!cur || SEVERITY_RANK[f.severity] > SEVERITY_RANK[cur.f.severity]) best.set(f.group, { f, index })
  })
  return [...best.values()].sort((a, b) => a.index - b.index).map((e) => e.f)
}

function ruleFindings(record, rules, broadcastRules) {
  const ctx = context(record)
  const out = []
  for (const rule of rules) {
    if (rule.layer === 3 && !broadcastRules) continue
    let result
    try {
      result = rule.check(ctx, record)
    } catch {
      result = false
    }
    if (!result) continue
    const params = typeof result === 'object' ? result : {}
    const ruleMessage = typeof rule.message === 'function' ? rule.message(record, params) : rule.message
    out.push({ id: rule.id, group: rule.group, layer: rule.layer, severity: rule.severity, flag: rule.flag, params, ruleMessage })
  }
  return out
}

// The findings of a command. Options: `broadcastRules` (default true: run
// layer 3), `customRules` (more rules of the same shape as RULES; their
// check gets the rule context and the record), `lang` ("en" or "ru") and
// `tables` (message tables, for tests). Raw findings come first.
export function validate(command, options = {}) {
  const { broadcastRules = true, customRules = [], lang = 'en', tables = MESSAGE_TABLES } = options
  const text = commandPart(command)
  const resolve = (f) => {
    const { message, hint } = findingText(f, lang, tables)
    const out = { id: f.id, severity: f.severity, message }
    if (f.group !== undefined) out.group = f.group
    if (f.layer !== undefined) out.layer = f.layer
    if (f.flag) out.flag = f.flag
    if (hint !== undefined) out.hint = hint
    out.params = f.params ?? {}
    return out
  }
  if (text.trim() === '') return [resolve({ id: 'raw_empty', severity: 'error' })]

  const raw = rawFindings(text)
  const record = parse(text)
  const model = [...fieldFindings(record), ...ruleFindings(record, [...RULES, ...customRules], broadcastRules)]
  return [...raw, ...groupFindings(model)].map(resolve)
}
