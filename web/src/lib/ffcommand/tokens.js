// The tokeniser of a command and the joining of tokens back into a text that
// reuses the original separators, so that a regenerated command keeps the
// layout (line breaks, continuations, indentation) it was written with.

// Whitespace at `i`: its length, or 0. A backslash followed by a line feed,
// or by a carriage return and a line feed, is a line continuation and counts
// as whitespace too.
function whitespaceAt(text, i) {
  const c = text[i]
  if (c === ' ' || c === '\t' || c === '\n' || c === '\r') return 1
  if (c === '\\') {
    if (text[i + 1] === '\n') return 2
    if (text[i + 1] === '\r' && text[i + 2] === '\n') return 3
  }
  return 0
}

// Splits a command into tokens and records the exact separator text between
// each pair of consecutive tokens (separators[k] stands between tokens[k]
// and tokens[k + 1]). A token that starts with a quote runs to the matching
// quote, both included (to the end of the text when it is not closed); any
// other token runs to the next whitespace. Quotes stay part of the token.
export function tokenize(text) {
  const s = String(text ?? '')
  const tokens = []
  const separators = []
  let i = 0
  let sep = ''
  while (i < s.length) {
    const w = whitespaceAt(s, i)
    if (w > 0) {
      sep += s.slice(i, i + w)
      i += w
      continue
    }
    const start = i
    const q = s[i]
    if (q === '"' || q === "'") {
      const close = s.indexOf(q, i + 1)
      i = close === -1 ? s.length : close + 1
    } else {
      while (i < s.length && whitespaceAt(s, i) === 0) i++
    }
    if (tokens.length > 0) separators.push(sep)
    sep = ''
    tokens.push(s.slice(start, i))
  }
  return { tokens, separators }
}

export function hasContinuation(separator) {
  return /\\\r?\n/.test(separator)
}

// Joins generated tokens. With a layout, each token after the first takes
// the separator that preceded its first not yet used occurrence in the
// original; a new flag takes the first original separator that holds a line
// continuation (so an added option starts a line of its own in a multi-line
// command), and a new value right after a flag takes one blank, so a flag
// and its value stay together. Without a layout the tokens are joined by
// blanks.
export function joinTokens(tokens, layout) {
  if (!layout || !Array.isArray(layout.tokens) || layout.tokens.length === 0) return tokens.join(' ')
  const orig = layout.tokens
  const seps = layout.separators ?? []
  const used = new Array(orig.length).fill(false)
  const continuation = seps.find(hasContinuation) ?? ' '
  // The first original token has no separator before it: the first
  // generated token takes its place.
  if (tokens.length > 0) {
    const first = orig.indexOf(tokens[0])
    if (first !== -1) used[first] = true
  }
  let out = tokens.length > 0 ? tokens[0] : ''
  for (let k = 1; k < tokens.length; k++) {
    const tok = tokens[k]
    let sep = null
    for (let j = 1; j < orig.length; j++) {
      if (!used[j] && orig[j] === tok) {
        used[j] = true
        sep = seps[j - 1] ?? ' '
        break
      }
    }
    if (sep === null) {
      const afterFlag = /^-[A-Za-z_]/.test(tokens[k - 1]) && !/^-[A-Za-z_]/.test(tok)
      sep = afterFlag ? ' ' : continuation
    }
    out += sep + tok
  }
  return out
}
