// The parser: an ffmpeg command text into the option record that the builder
// form edits and the validator checks. The record keeps, besides the fields,
// the order in which the recognised flags stood (`_flagOrder`), the options
// it does not model (`_passthrough`, kept in their zone before or after the
// first input) and the token layout, so that the generator can write the
// command back in the order and layout it was written in.
import { tokenize } from './tokens.js'
import { firstDeinterlacer, isScaleFilter, parseChain } from './filters.js'
import {
  EXTENSION_FORMATS,
  FPS_PRESETS,
  FRAME_SIZE_NAMES,
  FRAME_SIZE_PRESETS,
  STREAM_INDEXED,
  isFlag,
  isPlaceholder,
} from './vocab.js'

export const INPUT_PLACEHOLDER = '${i}'

// Options the builder does not model but knows; they are kept as they stand
// (never dropped, so that a change in the form cannot lose them) and are not
// reported as unknown.
const KEPT_WITH_VALUE = ['-af', '-loglevel', '-v', '-color_range', '-x264opts', '-x265-params', '-hwaccel_device', '-vframes', '-hls_segment_filename']
const KEPT_ALONE = ['-nostdin']
// Written by the generator itself.
const SKIPPED = ['-y', '-hide_banner']

// Flags whose value goes into one field as it stands (quotes removed).
const VALUE_FIELDS = {
  '-stream_loop': 'streamLoop',
  '-use_wallclock_as_timestamps': 'useWallclock',
  '-max_delay': 'maxDelay',
  '-timeout': 'timeout',
  '-thread_queue_size': 'threadQueueSize',
  '-analyzeduration': 'analyzeDuration',
  '-probesize': 'probeSize',
  '-reconnect': 'reconnect',
  '-reconnect_streamed': 'reconnectStreamed',
  '-listen': 'listen',
  '-hwaccel': 'inputHwaccel',
  '-hwaccel_output_format': 'inputHwaccelOutputFormat',
  '-deint': 'inputNvdecDeint',
  '-gpu': 'gpuIndex',
  '-g': 'gop',
  '-keyint_min': 'keyintMin',
  '-forced-idr': 'forcedIdr',
  '-pix_fmt': 'pixFmt',
  '-level': 'level',
  '-level:v': 'level',
  '-bsf:v': 'bsfVideo',
  '-field_order': 'fieldOrder',
  '-color_primaries': 'colorPrimaries',
  '-color_trc': 'colorTrc',
  '-colorspace': 'colorspace',
  '-sc_threshold': 'scThreshold',
  '-bf': 'bframes',
  '-refs': 'refs',
  '-aspect': 'aspect',
  '-fps_mode': 'fpsSyncMode',
  '-b:v': 'targetBitrate',
  '-maxrate': 'maxrate',
  '-bufsize': 'bufsize',
  '-preset': 'preset',
  '-tune': 'tune',
  '-profile:v': 'profile',
  '-tier': 'tier',
  '-rc-lookahead': 'lookahead',
  '-hls_time': 'hlsTime',
  '-hls_list_size': 'hlsListSize',
  '-hls_flags': 'hlsFlags',
  '-hls_segment_type': 'hlsSegmentType',
  '-avoid_negative_ts': 'avoidNegativeTs',
  '-mpegts_service_id': 'mpegtsServiceId',
  '-mpegts_pmt_start_pid': 'mpegtsPmtStartPid',
  '-mpegts_start_pid': 'mpegtsStartPid',
  '-pcr_period': 'pcrPeriod',
  '-max_muxing_queue_size': 'maxMuxingQueueSize',
  '-ar': 'sampleRate',
  '-channel_layout': 'channelLayout',
  '-b:a': 'audioBitrate',
  '-dialnorm': 'dialnorm',
  '-bsf:a': 'bsfAudio',
}

export function unquote(value) {
  const v = String(value ?? '')
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0]) return v.slice(1, -1)
  if (v.length === 1 && (v === '"' || v === "'")) return ''
  if ((v[0] === '"' || v[0] === "'") && v.indexOf(v[0], 1) === -1) return v.slice(1)
  return v
}

// The input type that an input names.
export function inputTypeOf(value) {
  if (value === '-' || value === 'pipe:0' || value === 'pipe:') return 'pipe'
  const v = value.toLowerCase()
  if (v.startsWith('udp://')) return 'udp'
  if (v.startsWith('rtp://')) return 'rtp'
  if (v.startsWith('rtmp://') || v.startsWith('rtmps://')) return 'rtmp'
  if (v.startsWith('http://') || v.startsWith('https://')) return 'http'
  if (v.startsWith('srt://')) return 'srt'
  return 'file'
}

// "-s": a size name or two positive numbers joined by one non-digit
// character; the form's sizes are presets, anything else custom.
export function readFrameSize(value) {
  const v = String(value ?? '').trim()
  const named = FRAME_SIZE_NAMES[v.toLowerCase()]
  let size = named ?? null
  if (!size) {
    const m = v.match(/^(\d+)\D(\d+)$/)
    if (m && Number(m[1]) > 0 && Number(m[2]) > 0) size = `${Number(m[1])}x${Number(m[2])}`
  }
  if (size && FRAME_SIZE_PRESETS.includes(size)) return { frameSize: size }
  return { frameSize: 'custom', customFrameSize: size ?? v }
}

export function readFps(value) {
  const v = String(value ?? '').trim()
  return FPS_PRESETS.includes(v) ? { fps: v } : { fps: 'custom', customFps: v }
}

const CHANNEL_NAMES = { 1: 'mono', 2: 'stereo', 6: '5.1' }

function splitPlus(value) {
  return String(value ?? '')
    .split('+')
    .filter((p) => p !== '')
    .map((p) => `+${p}`)
}

function emptyRecord() {
  return { _flagOrder: [], _passthrough: [] }
}

// The option record of a command; an empty record for an empty text.
export function parse(command) {
  const layout = tokenize(command)
  const rec = emptyRecord()
  const toks = layout.tokens
  if (toks.length === 0) return rec
  rec._layout = layout
  rec.inputType = 'udp'
  rec.outputFormat = 'mpegts'

  const order = rec._flagOrder
  const addOrder = (key) => {
    if (!order.includes(key)) order.push(key)
  }
  const values = new Set() // indexes of tokens taken as a flag's value
  let afterInput = false
  let passCount = 0
  const keep = (tokens, known) => {
    const zone = afterInput ? 'post' : 'pre'
    const id = `__passthrough_${zone}_${passCount++}`
    rec._passthrough.push({ id, zone, tokens, known })
    order.push(id)
  }

  let i = 0
  if (toks[0].includes('ffmpeg')) i = 1
  while (i < toks.length) {
    const tok = toks[i]
    if (!isFlag(tok)) {
      i++
      continue
    }
    const hasNext = i + 1 < toks.length
    const raw = hasNext ? toks[i + 1] : undefined
    const value = raw === undefined ? undefined : unquote(raw)
    // Takes the next token as this flag's value.
    const take = () => {
      if (hasNext) values.add(i + 1)
      i += hasNext ? 2 : 1
      return value
    }
    const set = (key, v) => {
      rec[key] = v
      addOrder(key)
    }

    if (SKIPPED.includes(tok)) {
      i++
      continue
    }
    if (KEPT_ALONE.includes(tok)) {
      keep([tok], true)
      i++
      continue
    }
    if (KEPT_WITH_VALUE.includes(tok)) {
      const tokens = hasNext ? [tok, raw] : [tok]
      take()
      keep(tokens, true)
      continue
    }
    if (tok === '-i') {
      const v = take() ?? ''
      rec.inputs = [...(rec.inputs ?? []), v]
      if (!afterInput) {
        afterInput = true
        addOrder('_input')
        if (v !== INPUT_PLACEHOLDER && !isPlaceholder(v)) {
          rec.inputType = inputTypeOf(v)
          rec._inputTypeDerived = true
        }
      }
      continue
    }
    // Before the first input "-f", "-c" and "-c:a" describe the input: they
    // are kept where they stand.
    if (!afterInput && (tok === '-f' || tok === '-c' || tok === '-c:a')) {
      const tokens = hasNext ? [tok, raw] : [tok]
      take()
      keep(tokens, true)
      continue
    }
    if (tok === '-c:v') {
      const v = take()
      if (afterInput) set('videoCodec', v ? v : 'copy')
      else set('inputDecoderCodec', v ?? '')
      continue
    }
    if (tok === '-c') {
      const v = take() || 'copy'
      set('videoCodec', v)
      set('audioCodec', v)
      continue
    }
    if (tok === '-c:a') {
      set('audioCodec', take() || 'copy')
      continue
    }
    if (tok === '-c:s') {
      set('subtitleMode', take() ?? '')
      continue
    }
    if (tok === '-vn' || tok === '-an' || tok === '-sn') {
      if (tok === '-vn') set('videoCodec', 'disabled')
      else if (tok === '-an') set('audioCodec', 'disabled')
      else set('subtitleMode', 'disable')
      i++
      continue
    }
    if (tok === '-re' || tok === '-copyts') {
      set(tok === '-re' ? 're' : 'copyts', true)
      i++
      continue
    }
    if (tok === '-s') {
      const r = readFrameSize(take())
      delete rec.customFrameSize
      Object.assign(rec, r)
      addOrder('frameSize')
      continue
    }
    if (tok === '-r') {
      const r = readFps(take())
      delete rec.customFps
      Object.assign(rec, r)
      addOrder('fps')
      continue
    }
    if (tok === '-crf') {
      set('crfValue', take())
      rec.bitrateMode = 'crf'
      continue
    }
    if (tok === '-vf' || tok === '-filter:v') {
      rec._vfFlag = tok
      rec._vfToken = raw
      set('vfChain', take() ?? '')
      continue
    }
    if (tok === '-filter_complex') {
      rec._fcToken = raw
      set('filterComplex', take() ?? '')
      continue
    }
    if (tok === '-fflags') {
      set('fflags', splitPlus(take()))
      continue
    }
    if (tok === '-mpegts_flags') {
      set('mpegtsFlags', splitPlus(take()))
      continue
    }
    if (tok === '-ac') {
      const v = take()
      set('channels', CHANNEL_NAMES[v] ?? v)
      continue
    }
    if (tok === '-f') {
      set('outputFormat', take() ?? '')
      rec._formatExplicit = true
      continue
    }
    if (tok === '-map') {
      rec.maps = [...(rec.maps ?? []), take() ?? '']
      addOrder('maps')
      continue
    }
    if (VALUE_FIELDS[tok]) {
      set(VALUE_FIELDS[tok], take())
      continue
    }

    // Not recognised. A stream-indexed codec or bitrate fills its field
    // when that is still empty (the video codec only after the input);
    // everything else is kept in its zone with the next token when that is
    // a value (neither a flag nor a placeholder).
    const m = tok.match(STREAM_INDEXED)
    if (m && hasNext && !isFlag(raw)) {
      const field = { 'c:v': 'videoCodec', 'c:a': 'audioCodec', 'c:s': 'subtitleMode', 'b:v': 'targetBitrate', 'b:a': 'audioBitrate' }[
        `${m[1]}:${m[2]}`
      ]
      const allowed = field && (field !== 'videoCodec' || afterInput)
      if (allowed && rec[field] === undefined) {
        set(field, take())
        continue
      }
    }
    if (hasNext && !isFlag(raw) && !String(raw).startsWith('${')) {
      keep([tok, raw], false)
      values.add(i + 1)
      i += 2
    } else {
      keep([tok], false)
      i++
    }
  }

  finish(rec, toks, values)
  return rec
}

function finish(rec, toks, values) {
  // Rate control mode.
  if (rec.bitrateMode !== 'crf' && (rec.targetBitrate !== undefined || rec.maxrate !== undefined)) {
    rec.bitrateMode = rec.maxrate !== undefined && rec.maxrate !== rec.targetBitrate ? 'vbr' : 'cbr'
  }

  // Filters: the deinterlacer of the chain (or of the graph), a logo
  // overlay, and a size that only a scale filter can give (one side -1).
  const atoms = parseChain(rec.vfChain)
  const graph = parseChain(rec.filterComplex)
  if (atoms.length) rec.vfAtoms = atoms
  const deint = firstDeinterlacer(atoms) ?? firstDeinterlacer(graph)
  if (deint) rec.deinterlaceFilter = deint
  if (graph.some((a) => a.name === 'overlay')) rec._overlay = true
  if (rec._overlay && (rec.inputs?.length ?? 0) >= 2) rec.logoPath = rec.inputs[1]
  if (rec.frameSize === undefined) {
    const scale = atoms.find((a) => isScaleFilter(a.name))
    const w = scale?.width
    const h = scale?.height
    const auto = (x) => x === '-1' || x === '-2'
    const pos = (x) => /^\d+$/.test(x ?? '') && Number(x) > 0
    if (scale && ((auto(w) && pos(h)) || (pos(w) && auto(h)))) {
      rec.frameSize = 'custom'
      rec.customFrameSize = `${w}x${h}`
      rec._sizeInChain = true
    }
  }

  // The output: the last token, searching backwards, that is not a flag, not
  // a flag's value and not the program word.
  for (let j = toks.length - 1; j >= 0; j--) {
    if (values.has(j) || isFlag(toks[j])) continue
    if (j === 0 && toks[0].includes('ffmpeg')) break
    rec.outputValue = toks[j]
    rec._flagOrder.push('_output')
    break
  }
  if (!rec._formatExplicit && rec.outputValue) {
    const out = unquote(rec.outputValue).toLowerCase().replace(/[?#].*$/, '')
    for (const [ext, format] of Object.entries(EXTENSION_FORMATS)) {
      if (out.endsWith(ext)) rec.outputFormat = format
    }
  }
}
