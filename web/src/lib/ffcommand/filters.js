// Filter chains ("-vf", "-filter:v", "-filter_complex"): split into atoms,
// each with its name and arguments, and joined back.

const SCALE_FILTERS = ['scale', 'scale_cuda', 'scale_npp', 'scale_vaapi', 'scale_qsv', 'zscale']
export const DEINTERLACERS = ['yadif', 'yadif_cuda', 'bwdif', 'bwdif_cuda']

export function isScaleFilter(name) {
  return SCALE_FILTERS.includes(name)
}

// Splits `text` at `sep` where it stands outside square brackets; a
// backslash protects the character after it.
function splitOutside(text, seps) {
  const parts = []
  let depth = 0
  let cur = ''
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (c === '\\' && i + 1 < text.length) {
      cur += c + text[i + 1]
      i++
      continue
    }
    if (c === '[') depth++
    else if (c === ']' && depth > 0) depth--
    if (depth === 0 && seps.includes(c)) {
      parts.push(cur)
      cur = ''
      continue
    }
    cur += c
  }
  parts.push(cur)
  return parts
}

// One atom: its text as written, its name (without pads and without a
// suffix that starts with "@"), its named arguments, its positional ones,
// and for scale filters the width and height.
export function parseAtom(raw) {
  const core = raw.trim().replace(/^(\s*\[[^\]]*\])+/, '').replace(/(\[[^\]]*\]\s*)+$/, '')
  const eq = core.indexOf('=')
  const head = eq === -1 ? core : core.slice(0, eq)
  const name = head.split('@')[0].trim()
  const args = eq === -1 ? '' : core.slice(eq + 1)
  const named = {}
  const positional = []
  if (args !== '') {
    for (const part of splitOutside(args, [':'])) {
      const k = part.indexOf('=')
      if (k > 0 && /^[A-Za-z_]\w*$/.test(part.slice(0, k))) named[part.slice(0, k)] = part.slice(k + 1)
      else positional.push(part)
    }
  }
  const atom = { raw, name, named, positional }
  if (isScaleFilter(name)) {
    const w = named.w ?? named.width ?? positional[0]
    const h = named.h ?? named.height ?? positional[1]
    if (w !== undefined) atom.width = w
    if (h !== undefined) atom.height = h
  }
  return atom
}

// The atoms of a chain: split at commas (and at the semicolons between the
// chains of a graph) outside square brackets.
export function parseChain(text) {
  const s = String(text ?? '')
  if (s.trim() === '') return []
  return splitOutside(s, [',', ';']).filter((p) => p.trim() !== '').map(parseAtom)
}

export function firstDeinterlacer(atoms) {
  return atoms.find((a) => DEINTERLACERS.includes(a.name))?.name ?? null
}

// A chain with its first deinterlacer set to `name` (the arguments are
// kept), removed when `name` is empty, or put first when there was none.
export function withDeinterlacer(chain, name) {
  const parts = splitOutside(String(chain ?? ''), [',']).filter((p) => p.trim() !== '')
  const idx = parts.findIndex((p) => DEINTERLACERS.includes(parseAtom(p).name))
  if (idx === -1) {
    if (name) parts.unshift(name)
  } else if (!name) {
    parts.splice(idx, 1)
  } else {
    const atom = parseAtom(parts[idx])
    parts[idx] = parts[idx].replace(atom.name, name)
  }
  return parts.join(',')
}

// A chain with its first scale atom sized `width`:`height`, or a scale
// atom put first; a null size removes the first scale atom.
export function withScale(chain, size) {
  const parts = splitOutside(String(chain ?? ''), [',']).filter((p) => p.trim() !== '')
  const idx = parts.findIndex((p) => isScaleFilter(parseAtom(p).name))
  if (!size) {
    if (idx !== -1) parts.splice(idx, 1)
    return parts.join(',')
  }
  const atom = idx === -1 ? null : parseAtom(parts[idx])
  const name = atom?.name ?? 'scale'
  // Other arguments of the atom (flags, interpolation) are kept.
  const rest = []
  if (atom) {
    rest.push(...atom.positional.slice(2))
    for (const [k, v] of Object.entries(atom.named)) if (!['w', 'h', 'width', 'height'].includes(k)) rest.push(`${k}=${v}`)
  }
  const text = [`${name}=${size.width}:${size.height}`, ...rest].join(':')
  if (idx === -1) parts.unshift(text)
  else parts[idx] = text
  return parts.join(',')
}
