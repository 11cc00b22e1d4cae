// The command builder's machinery: parse a command into its option record,
// reduce it to the builder state, and generate the command back.
export { tokenize, joinTokens } from './tokens.js'
export { parse } from './parse.js'
export { generate, toBuilderState } from './generate.js'
export { applyChange } from './builder.js'
