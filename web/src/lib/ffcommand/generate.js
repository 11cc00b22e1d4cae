// The builder state (the option record reduced to what applies) and the
// generator that writes a command from it, in the order the flags were
// written and, when the state carries the original token layout, with the
// original separators.
import { joinTokens } from './tokens.js'
import { DEFAULT_INPUT, DEFAULT_OUTPUT } from './vocab.js'

const NUMERIC_FIELDS = [
  'streamLoop', 'maxDelay', 'timeout', 'threadQueueSize', 'analyzeDuration', 'probeSize', 'gpuIndex', 'gop',
  'keyintMin', 'scThreshold', 'bframes', 'refs', 'crfValue', 'lookahead', 'hlsTime', 'hlsListSize',
  'mpegtsServiceId', 'mpegtsPmtStartPid', 'mpegtsStartPid', 'pcrPeriod', 'maxMuxingQueueSize', 'sampleRate',
  'dialnorm', 'useWallclock', 'reconnect', 'reconnectStreamed', 'listen', 'forcedIdr',
]
const BOOLEAN_FIELDS = ['useWallclock', 'reconnect', 'reconnectStreamed', 'forcedIdr']

// Encoder and picture fields: kept only for a codec that encodes, except
// those listed as kept for "copy" and "disabled" too (the validator tells
// the operator that they have no effect there).
const ENCODER_PICTURE_FIELDS = [
  'bitrateMode', 'targetBitrate', 'crfValue', 'maxrate', 'bufsize', 'preset', 'tune', 'profile', 'tier', 'lookahead',
  'frameSize', 'customFrameSize', 'fps', 'customFps', 'gop', 'keyintMin', 'forcedIdr', 'pixFmt', 'level',
  'deinterlaceFilter', 'vfChain', 'vfAtoms', 'fieldOrder', 'colorPrimaries', 'colorTrc', 'colorspace', 'scThreshold',
  'bframes', 'refs', 'aspect',
]
const KEPT_FOR_COPY = [
  'preset', 'profile', 'level', 'gop', 'deinterlaceFilter', 'frameSize', 'customFrameSize', 'fps', 'customFps', 'pixFmt',
  'colorPrimaries', 'colorTrc', 'colorspace', 'bframes', 'refs',
]
const AUDIO_DETAIL_FIELDS = ['sampleRate', 'channels', 'channelLayout', 'audioBitrate', 'dialnorm']
const HLS_FIELDS = ['hlsTime', 'hlsListSize', 'hlsFlags', 'hlsSegmentType']
const MPEGTS_FIELDS = ['mpegtsServiceId', 'mpegtsPmtStartPid', 'mpegtsStartPid', 'mpegtsFlags', 'pcrPeriod']

export const HLS_DEFAULTS = { hlsTime: 4, hlsListSize: 5, hlsSegmentType: 'mpegts' }

export function isRealCodec(codec) {
  return codec !== 'copy' && codec !== 'disabled'
}

// A number where the text reads as a whole number (hexadecimal with "0x"),
// else the text.
export function toNumber(value) {
  if (typeof value !== 'string') return value
  if (/^[+-]?\d+$/.test(value)) return Number(value)
  if (/^0x[0-9a-f]+$/i.test(value)) return parseInt(value, 16)
  return value
}

const copyJson = (v) => JSON.parse(JSON.stringify(v))

// The builder state of an option record: numbers as numbers, toggles as
// booleans, and only the fields that apply to the chosen codecs and format.
export function toBuilderState(record) {
  const s = copyJson(record ?? {})
  if (!Array.isArray(s._flagOrder)) s._flagOrder = []
  if (!Array.isArray(s._passthrough)) s._passthrough = []
  for (const key of NUMERIC_FIELDS) if (key in s) s[key] = toNumber(s[key])
  for (const key of BOOLEAN_FIELDS) if (key in s && (s[key] === 1 || s[key] === 0)) s[key] = s[key] === 1
  if (s.videoCodec !== undefined && !isRealCodec(s.videoCodec)) {
    for (const key of ENCODER_PICTURE_FIELDS) if (!KEPT_FOR_COPY.includes(key)) delete s[key]
  }
  if (s.audioCodec !== undefined && !isRealCodec(s.audioCodec)) {
    for (const key of AUDIO_DETAIL_FIELDS) delete s[key]
    if (s.audioCodec === 'disabled') delete s.bsfAudio
  }
  if (s.outputFormat !== 'hls') for (const key of HLS_FIELDS) delete s[key]
  if (s.outputFormat !== 'mpegts') for (const key of MPEGTS_FIELDS) delete s[key]
  return s
}

const isSet = (v) => v !== undefined && v !== null && v !== '' && v !== false
// A value as one argument: the service splits arguments at white space
// unless they stand in double quotes, so a value with blanks (a path with a
// space) is quoted again as it was written.
const str = (v) => {
  const s = String(v)
  return /\s/.test(s) && !s.includes('"') ? `"${s}"` : s
}

// Quotes a filter text that the service would otherwise split or that
// holds a separator of filters.
function quoteFilter(text) {
  return /[\s,;]/.test(text) ? `"${text}"` : text
}

function valueItem(key, flag) {
  return { keys: [key], emit: (s) => (isSet(s[key]) ? [flag, str(s[key])] : []) }
}
function switchItem(key, flag) {
  return { keys: [key], emit: (s) => (isSet(s[key]) ? [flag, '1'] : []) }
}

// Options before the first input, in the order the generator lists them.
const PRE_ITEMS = [
  valueItem('inputHwaccel', '-hwaccel'),
  valueItem('inputHwaccelOutputFormat', '-hwaccel_output_format'),
  valueItem('inputNvdecDeint', '-deint'),
  valueItem('inputDecoderCodec', '-c:v'),
  valueItem('gpuIndex', '-gpu'),
  { keys: ['re'], emit: (s) => (s.re ? ['-re'] : []) },
  valueItem('streamLoop', '-stream_loop'),
  { keys: ['fflags'], emit: (s) => (Array.isArray(s.fflags) && s.fflags.length ? ['-fflags', s.fflags.join('')] : []) },
  switchItem('useWallclock', '-use_wallclock_as_timestamps'),
  valueItem('analyzeDuration', '-analyzeduration'),
  valueItem('probeSize', '-probesize'),
  valueItem('timeout', '-timeout'),
  valueItem('threadQueueSize', '-thread_queue_size'),
  switchItem('reconnect', '-reconnect'),
  switchItem('reconnectStreamed', '-reconnect_streamed'),
  valueItem('listen', '-listen'),
  { keys: ['copyts'], emit: (s) => (s.copyts ? ['-copyts'] : []) },
]

const realVideo = (s) => isRealCodec(s.videoCodec)
const realAudio = (s) => isRealCodec(s.audioCodec)
const onlyIf = (cond, item) => ({ keys: item.keys, emit: (s) => (cond(s) ? item.emit(s) : []) })
const video = (item) => onlyIf(realVideo, item)
const audio = (item) => onlyIf(realAudio, item)

function sizeTokens(s) {
  if (s.frameSize === 'custom') {
    const c = s.customFrameSize
    // A size with an automatic side lives in the scale filter of the chain.
    if (!isSet(c) || /(^|x)-\d/.test(str(c))) return []
    return ['-s', str(c)]
  }
  return isSet(s.frameSize) ? ['-s', str(s.frameSize)] : []
}

function fpsTokens(s) {
  if (s.fps === 'custom') return isSet(s.customFps) ? ['-r', str(s.customFps)] : []
  return isSet(s.fps) && s.fps !== 'original' ? ['-r', str(s.fps)] : []
}

function filterTokens(s) {
  const out = []
  if (isSet(s.vfChain)) {
    const flag = s._vfFlag ?? '-filter:v'
    const token = s._vfToken !== undefined && stripQuotes(s._vfToken) === s.vfChain ? s._vfToken : quoteFilter(s.vfChain)
    out.push(flag, token)
  } else if (!isSet(s.filterComplex)) {
    const parts = [s.deinterlaceFilter, s.logoPath ? 'overlay' : null].filter(isSet)
    if (parts.length) out.push(s.logoPath ? '-filter_complex' : '-filter:v', quoteFilter(parts.join(',')))
    return out
  }
  if (isSet(s.filterComplex)) {
    const token = s._fcToken !== undefined && stripQuotes(s._fcToken) === s.filterComplex ? s._fcToken : quoteFilter(s.filterComplex)
    out.push('-filter_complex', token)
  } else if (s.logoPath) {
    out.push('-filter_complex', 'overlay')
  }
  return out
}

function stripQuotes(t) {
  const v = String(t)
  return v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0] ? v.slice(1, -1) : v
}

// The rate control mode; without one, the parser's reading of the rates.
function modeOf(s) {
  if (s.bitrateMode) return s.bitrateMode
  return isSet(s.maxrate) && s.maxrate !== s.targetBitrate ? 'vbr' : 'cbr'
}

function rateTokens(s) {
  const target = s.targetBitrate
  const mode = modeOf(s)
  if (mode === 'crf') return isSet(s.crfValue) ? ['-crf', str(s.crfValue)] : []
  if (mode === 'cbr') {
    if (!isSet(target)) return []
    return ['-b:v', str(target), '-maxrate', str(target), '-bufsize', str(isSet(s.bufsize) ? s.bufsize : target)]
  }
  return isSet(target) ? ['-b:v', str(target)] : []
}

// "-maxrate" and "-bufsize" in their own places: with a variable bitrate,
// and as the cap of a constant-quality encode.
const ownRate = (s) => modeOf(s) !== 'cbr'

const CHANNEL_VALUES = { mono: '1', stereo: '2', '5.1': '6' }

const POST_ITEMS = [
  { keys: ['maps'], emit: (s) => (Array.isArray(s.maps) ? s.maps.flatMap((m) => ['-map', str(m)]) : []) },
  {
    keys: ['videoCodec'],
    emit: (s) => (s.videoCodec === 'disabled' ? ['-vn'] : isSet(s.videoCodec) ? ['-c:v', str(s.videoCodec)] : []),
  },
  video(valueItem('preset', '-preset')),
  video(valueItem('tune', '-tune')),
  video(valueItem('profile', '-profile:v')),
  video(valueItem('tier', '-tier')),
  video(valueItem('lookahead', '-rc-lookahead')),
  video({ keys: ['frameSize'], emit: sizeTokens }),
  video({ keys: ['fps'], emit: fpsTokens }),
  video(valueItem('gop', '-g')),
  video(valueItem('keyintMin', '-keyint_min')),
  video({ keys: ['vfChain', 'filterComplex', 'deinterlaceFilter'], emit: filterTokens }),
  video(switchItem('forcedIdr', '-forced-idr')),
  video({ keys: ['targetBitrate', 'crfValue', 'bitrateMode'], emit: rateTokens }),
  video({ keys: ['maxrate'], emit: (s) => (ownRate(s) && isSet(s.maxrate) ? ['-maxrate', str(s.maxrate)] : []) }),
  video({ keys: ['bufsize'], emit: (s) => (ownRate(s) && isSet(s.bufsize) ? ['-bufsize', str(s.bufsize)] : []) }),
  video(valueItem('pixFmt', '-pix_fmt')),
  video(valueItem('level', '-level:v')),
  video(valueItem('fieldOrder', '-field_order')),
  video(valueItem('colorPrimaries', '-color_primaries')),
  video(valueItem('colorTrc', '-color_trc')),
  video(valueItem('colorspace', '-colorspace')),
  video(valueItem('scThreshold', '-sc_threshold')),
  video(valueItem('bframes', '-bf')),
  video(valueItem('refs', '-refs')),
  video(valueItem('aspect', '-aspect')),
  // A bitstream filter works on copied streams too (it is what they need
  // most often), so it is written for any codec that is not disabled.
  onlyIf((s) => s.videoCodec !== 'disabled', valueItem('bsfVideo', '-bsf:v')),
  video(valueItem('fpsSyncMode', '-fps_mode')),
  {
    keys: ['audioCodec'],
    emit: (s) => (s.audioCodec === 'disabled' ? ['-an'] : isSet(s.audioCodec) ? ['-c:a', str(s.audioCodec)] : []),
  },
  audio(valueItem('sampleRate', '-ar')),
  audio({
    keys: ['channels'],
    emit: (s) => (isSet(s.channels) && s.channels !== 'original' ? ['-ac', CHANNEL_VALUES[s.channels] ?? str(s.channels)] : []),
  }),
  audio(valueItem('channelLayout', '-channel_layout')),
  audio(valueItem('audioBitrate', '-b:a')),
  audio(valueItem('dialnorm', '-dialnorm')),
  onlyIf((s) => s.audioCodec !== 'disabled', valueItem('bsfAudio', '-bsf:a')),
  {
    keys: ['subtitleMode'],
    emit: (s) => (s.subtitleMode === 'disable' ? ['-sn'] : isSet(s.subtitleMode) ? ['-c:s', str(s.subtitleMode)] : []),
  },
  valueItem('maxDelay', '-max_delay'),
  valueItem('avoidNegativeTs', '-avoid_negative_ts'),
  valueItem('maxMuxingQueueSize', '-max_muxing_queue_size'),
  { keys: ['outputFormat'], emit: (s) => (s._formatExplicit && isSet(s.outputFormat) ? ['-f', str(s.outputFormat)] : []) },
  onlyIf((s) => s.outputFormat === 'hls', valueItem('hlsTime', '-hls_time')),
  onlyIf((s) => s.outputFormat === 'hls', valueItem('hlsListSize', '-hls_list_size')),
  onlyIf((s) => s.outputFormat === 'hls', valueItem('hlsFlags', '-hls_flags')),
  onlyIf((s) => s.outputFormat === 'hls', valueItem('hlsSegmentType', '-hls_segment_type')),
  onlyIf((s) => s.outputFormat === 'mpegts', valueItem('mpegtsServiceId', '-mpegts_service_id')),
  onlyIf((s) => s.outputFormat === 'mpegts', valueItem('mpegtsPmtStartPid', '-mpegts_pmt_start_pid')),
  onlyIf((s) => s.outputFormat === 'mpegts', valueItem('mpegtsStartPid', '-mpegts_start_pid')),
  onlyIf(
    (s) => s.outputFormat === 'mpegts',
    { keys: ['mpegtsFlags'], emit: (s) => (Array.isArray(s.mpegtsFlags) && s.mpegtsFlags.length ? ['-mpegts_flags', s.mpegtsFlags.join('')] : []) },
  ),
  onlyIf((s) => s.outputFormat === 'mpegts', valueItem('pcrPeriod', '-pcr_period')),
]

export const PRE_INPUT_KEYS = PRE_ITEMS.flatMap((it) => it.keys)

// The items of one zone with the zone's passthrough entries, in the order of
// the flag order (each once), then the remaining ones in the listed order.
function ordered(items, passthrough, order) {
  const all = [
    ...items,
    ...passthrough.map((p) => ({ keys: [p.id], emit: () => p.tokens })),
  ]
  const pos = (item) => {
    let best = Infinity
    for (const k of item.keys) {
      const at = order.indexOf(k)
      if (at !== -1 && at < best) best = at
    }
    return best
  }
  return all
    .map((item, index) => ({ item, index, at: pos(item) }))
    .sort((a, b) => (a.at === b.at ? a.index - b.index : a.at - b.at))
    .map((e) => e.item)
}

// The command of a builder state. Options: `input` and `output`, the
// placeholders used when the state has none (default "${i}" and "${o}"),
// and `hints`: then the result is { command, hints } with a note for every
// input option that stood after the input (ffmpeg needs it before) and a
// warning for every option the builder does not know.
export function generate(state, options = {}) {
  const s = state ?? {}
  const input = options.input ?? DEFAULT_INPUT
  const output = options.output ?? DEFAULT_OUTPUT
  const order = Array.isArray(s._flagOrder) ? s._flagOrder : []
  const pass = Array.isArray(s._passthrough) ? s._passthrough : []

  const tokens = ['ffmpeg', '-y', '-hide_banner']
  for (const item of ordered(PRE_ITEMS, pass.filter((p) => p.zone === 'pre'), order)) tokens.push(...item.emit(s))
  const inputs = Array.isArray(s.inputs) && s.inputs.length ? s.inputs : [input, ...(s.logoPath ? [s.logoPath] : [])]
  for (const v of inputs) tokens.push('-i', str(v))
  for (const item of ordered(POST_ITEMS, pass.filter((p) => p.zone !== 'pre'), order)) tokens.push(...item.emit(s))
  tokens.push(isSet(s.outputValue) ? str(s.outputValue) : output)

  const command = joinTokens(tokens, s._layout)
  if (!options.hints) return command

  const hints = []
  const inputAt = order.indexOf('_input')
  if (inputAt !== -1) {
    for (const item of PRE_ITEMS) {
      const key = item.keys[0]
      const at = order.indexOf(key)
      if (at > inputAt && item.emit(s).length) {
        hints.push({ id: 'serialize_flag_moved', severity: 'info', flag: item.emit(s)[0] })
      }
    }
  }
  for (const p of pass) {
    if (!p.known) hints.push({ id: 'serialize_unknown_flag', severity: 'warning', flag: p.tokens[0] })
  }
  return { command, hints }
}
