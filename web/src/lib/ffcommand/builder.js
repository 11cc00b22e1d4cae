// Changes that the builder form makes to its state. Most fields are set as
// they are (an empty value removes the field); a few also keep other parts
// of the state in step: the deinterlacer and a size with an automatic side
// live in the filter chain, choosing a format makes it explicit, and HLS
// gets its defaults when chosen.
import { parseChain, withDeinterlacer, withScale } from './filters.js'
import { HLS_DEFAULTS } from './generate.js'

const isEmpty = (v) => v === undefined || v === null || v === '' || v === false

function setOrDelete(state, key, value) {
  if (isEmpty(value)) delete state[key]
  else state[key] = value
}

function setChain(state, chain) {
  if (chain) {
    state.vfChain = chain
    state.vfAtoms = parseChain(chain)
  } else {
    delete state.vfChain
    delete state.vfAtoms
  }
}

// Width and height of a custom size when one side is automatic (-1 or -2).
export function autoSize(text) {
  const m = String(text ?? '').match(/^(-?\d+)x(-?\d+)$/)
  if (!m) return null
  const auto = (x) => x === '-1' || x === '-2'
  if (auto(m[1]) === auto(m[2])) return null
  return { width: m[1], height: m[2] }
}

function syncSize(state) {
  const auto = state.frameSize === 'custom' ? autoSize(state.customFrameSize) : null
  if (auto) {
    setChain(state, withScale(state.vfChain, auto))
    state._sizeInChain = true
  } else if (state._sizeInChain) {
    setChain(state, withScale(state.vfChain, null))
    delete state._sizeInChain
  }
}

export function applyChange(state, key, value) {
  switch (key) {
    case 'deinterlaceFilter':
      setOrDelete(state, key, value)
      if (state.vfChain !== undefined) setChain(state, withDeinterlacer(state.vfChain, value || null))
      return
    case 'frameSize':
      setOrDelete(state, key, value)
      if (value !== 'custom') delete state.customFrameSize
      syncSize(state)
      return
    case 'customFrameSize':
      setOrDelete(state, key, value)
      syncSize(state)
      return
    case 'fps':
      setOrDelete(state, key, value === 'original' ? '' : value)
      if (value !== 'custom') delete state.customFps
      return
    case 'outputFormat':
      setOrDelete(state, key, value)
      state._formatExplicit = !isEmpty(value)
      if (value === 'hls') for (const [k, v] of Object.entries(HLS_DEFAULTS)) if (state[k] === undefined) state[k] = v
      return
    case 'crfValue': {
      const n = Number(value)
      setOrDelete(state, key, value === '' || value === null || !Number.isFinite(n) ? value : n)
      return
    }
    case 'sampleRate':
    case 'channels':
      setOrDelete(state, key, value === 'original' ? '' : value)
      return
    default:
      setOrDelete(state, key, value)
  }
}
