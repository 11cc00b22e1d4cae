// The builder form's rules, kept apart from its components: the order and
// text of the alerts, the marking of the form fields that findings point
// at, and the choices that depend on the codec. Pure functions.
import { SEVERITY_RANK } from './fflint/index.js'
import { FIELD_ID_PREFIX, NVENC_PRESETS, SOFTWARE_PRESETS, VIDEO_PROFILES, fieldOfFlag } from './ffcommand/vocab.js'

export { FIELD_ID_PREFIX, fieldOfFlag }

const ORDER = ['error', 'warning', 'info']

// Errors first, then warnings, then notes; the order of the validator
// within each.
export function sortFindings(findings) {
  return ORDER.flatMap((sev) => (findings ?? []).filter((f) => f.severity === sev))
}

// "@ ", the flag, " - " and the message when the flag is known, else the
// message.
export function alertText(finding) {
  return finding.flag ? `@ ${finding.flag} - ${finding.message}` : finding.message
}

// For every form field a finding points at, the most severe severity.
export function fieldMarks(findings) {
  const marks = {}
  for (const f of findings ?? []) {
    const field = fieldOfFlag(f.flag)
    if (!field) continue
    if (!marks[field] || SEVERITY_RANK[f.severity] > SEVERITY_RANK[marks[field]]) marks[field] = f.severity
  }
  return marks
}

export function fieldElementId(field) {
  return FIELD_ID_PREFIX + field
}

// Presets of the encoder family of a codec: software, NVENC, or none for
// VA-API (and for codecs without presets).
export function presetChoices(codec) {
  if (codec === 'libx264' || codec === 'libx265') return SOFTWARE_PRESETS
  if (typeof codec === 'string' && codec.endsWith('_nvenc')) return NVENC_PRESETS
  return []
}

export function profileChoices(codec) {
  return VIDEO_PROFILES[codec] ?? []
}

// The encoder section shows while the video is encoded.
export function encodes(codec) {
  return codec !== undefined && codec !== null && codec !== '' && !['copy', 'original', 'disabled'].includes(codec)
}

// A custom size "WxH" as its two sides, and back. Only one side may be
// automatic (-1): a change that would make both automatic is refused.
export function sizeParts(text) {
  const m = String(text ?? '').match(/^(-?\d*)x(-?\d*)$/)
  return m ? { width: m[1], height: m[2] } : { width: '', height: '' }
}

export function withSide(text, side, value) {
  const parts = sizeParts(text)
  const next = { ...parts, [side]: String(value ?? '').trim() }
  if (next.width === '-1' && next.height === '-1') return null
  return `${next.width}x${next.height}`
}
