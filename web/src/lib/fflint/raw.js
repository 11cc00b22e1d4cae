// The raw layer of the validator: checks on the command's tokens as written,
// before any model of them is made (flag spelling, repeats, sides of the
// input, values, the input and the output, and flags nobody knows).
import { tokenize } from '../ffcommand/tokens.js'
import { unquote } from '../ffcommand/parse.js'
import { EXTENSION_FORMATS, KNOWN_FLAGS, STREAM_INDEXED, isFlag } from '../ffcommand/vocab.js'

// Flags that may be repeated with different values.
const REPEATABLE = ['-map', '-i', '-filter_complex', '-vf', '-filter:v', '-c', '-c:v', '-c:a']
// Flags that may stand on either side of the first input.
const EITHER_SIDE = ['-c', '-c:v', '-c:a', '-y', '-hide_banner', '-nostdin', '-loglevel', '-v', '-copyts']

// The known flag a token names: itself, or the base of a stream-indexed
// flag ("-b:v:0" is "-b:v").
function knownBase(tok) {
  if (KNOWN_FLAGS.has(tok)) return tok
  const m = tok.match(STREAM_INDEXED)
  if (m && KNOWN_FLAGS.has(`-${m[1]}:${m[2]}`)) return `-${m[1]}:${m[2]}`
  if (m && KNOWN_FLAGS.has(`-${m[1]}`)) return `-${m[1]}`
  return null
}

const KNOWN_NAMES = new Set([...KNOWN_FLAGS.keys()].map((f) => f.slice(1)))
const isPipe = (v) => v === '-' || /^pipe:/.test(v)

export function rawFindings(text) {
  const { tokens } = tokenize(text)
  const out = []
  const add = (id, severity, flag, params = {}) => out.push({ id, severity, flag, params })

  // Walk: flags with their values, and the positional tokens.
  const flags = [] // { flag, base, value, index }
  const positional = []
  const unknown = []
  let start = tokens.length > 0 && tokens[0].includes('ffmpeg') ? 1 : 0
  for (let i = start; i < tokens.length; i++) {
    const tok = tokens[i]
    if (!isFlag(tok)) {
      positional.push(i)
      continue
    }
    const base = knownBase(tok)
    const next = tokens[i + 1]
    if (base === null) {
      if (!unknown.includes(tok)) unknown.push(tok)
      const withValue = next !== undefined && !isFlag(next) && !next.startsWith('${')
      flags.push({ flag: tok, base: null, value: withValue ? next : undefined, index: i })
      if (withValue) i++
      continue
    }
    if (!KNOWN_FLAGS.get(base).value) {
      flags.push({ flag: tok, base, value: undefined, index: i })
      continue
    }
    if (next === undefined) {
      add('raw_missing_value_end', 'error', tok)
      flags.push({ flag: tok, base, value: undefined, index: i })
      continue
    }
    if (isFlag(next) && knownBase(next) !== null) {
      add('raw_missing_value_flag', 'error', tok, { value: next })
      flags.push({ flag: tok, base, value: undefined, index: i })
      continue
    }
    flags.push({ flag: tok, base, value: next, index: i })
    i++
  }

  const inputs = flags.filter((f) => f.base === '-i')
  const firstInput = inputs.length ? inputs[0].index : -1
  const lastInput = inputs.length ? inputs[inputs.length - 1].index : -1
  const outputIndex = positional.length ? positional[positional.length - 1] : -1
  const hasOutput = outputIndex > firstInput && firstInput !== -1

  // A known flag written without its dash.
  for (const i of positional) {
    if (i === outputIndex) continue
    if (KNOWN_NAMES.has(tokens[i])) add('raw_missing_dash', 'warning', `-${tokens[i]}`, { value: tokens[i] })
  }

  // Repeats, within the options of one file: an input's options end at its
  // "-i", an output's at the output itself.
  const boundaries = [...inputs.map((f) => f.index), ...positional].sort((a, b) => a - b)
  const fileOf = (index) => boundaries.filter((b) => b < index).length
  const seen = new Map()
  for (const f of flags) {
    if (f.base === null || REPEATABLE.includes(f.flag) || STREAM_INDEXED.test(f.flag)) continue
    const key = `${fileOf(f.index)} ${f.flag}`
    if (!seen.has(key)) seen.set(key, { flag: f.flag, vals: [] })
    seen.get(key).vals.push(f.value)
  }
  for (const { flag, vals } of seen.values()) {
    if (vals.length < 2) continue
    const differ = vals.some((v) => v !== vals[0])
    if (differ) add('raw_duplicate_different', 'warning', flag, { value: vals.join(', ') })
    else add('raw_duplicate_same', 'info', flag, { value: vals[0] ?? '' })
  }

  // Sides of the input. An input option between two inputs belongs to the
  // next one and stands where it should.
  if (firstInput !== -1) {
    for (const f of flags) {
      if (f.base === null || EITHER_SIDE.includes(f.base)) continue
      const side = KNOWN_FLAGS.get(f.base).side
      if (side === 'out' && f.index < firstInput) add('raw_output_flag_before_input', 'warning', f.flag)
      if (side === 'in' && f.index > lastInput) add('raw_input_flag_after_input', 'warning', f.flag)
    }
  }

  // Flags after the output.
  if (hasOutput) {
    for (const f of flags) if (f.index > outputIndex) add('raw_flag_after_output', 'error', f.flag)
  }

  // The input and the output.
  if (firstInput === -1) add('raw_no_input', 'error', '-i')
  else if (!hasOutput && !/^\$\{[^}]*\}$/.test(tokens[tokens.length - 1] ?? '')) add('raw_no_output', 'error')

  const output = hasOutput ? unquote(tokens[outputIndex]) : null
  const formats = flags.filter((f) => f.base === '-f' && f.index > firstInput && f.value !== undefined)
  const format = formats.length ? unquote(formats[formats.length - 1].value) : null
  if (output && format && Object.values(EXTENSION_FORMATS).includes(format)) {
    const clean = output.toLowerCase().replace(/[?#].*$/, '')
    const ext = Object.keys(EXTENSION_FORMATS).find((e) => clean.endsWith(e))
    if (ext && EXTENSION_FORMATS[ext] !== format) add('raw_extension_mismatch', 'warning', '-f', { value: format, ext })
  }

  const has = (base) => flags.some((f) => f.base === base && (base !== '-c:v' || f.index > firstInput))
  if (has('-vn') && has('-c:v')) add('raw_vn_with_cv', 'error', '-c:v')
  if (has('-an') && has('-c:a')) add('raw_an_with_ca', 'error', '-c:a')
  if (has('-crf') && has('-b:v')) add('raw_crf_with_bv', 'error', '-b:v/-crf')
  if (inputs.length > 1 && !has('-map')) add('raw_inputs_without_map', 'warning', '-map')
  for (const f of inputs) if (f.value !== undefined && isPipe(unquote(f.value))) add('raw_pipe_input', 'info', '-i', { value: f.value })
  if (output && isPipe(output)) add('raw_pipe_output', 'info', null, { value: output })
  if (unknown.length) add('raw_unknown_flags', 'warning', null, { flags: unknown.join(', ') })
  return out
}
