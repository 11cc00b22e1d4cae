// Layer 1 of the validator: each field of the parsed record holds a value of
// its vocabulary or a number in its range; values that are valid but
// unusual give warnings. A value that is exactly one placeholder is never
// checked. Each field's findings form one group named after the field (the
// preset's group is shared with a rule of layer 2).
import * as V from '../ffcommand/vocab.js'
import { bitrate, isInt, isPlaceholder, isSet, num, rate } from './values.js'

const INT_MAX = 2147483647

// A check: the field, its flag, the group, and a test that returns a
// finding's { id, severity, params } or null.
function check(field, flag, test, group = field) {
  return { field, flag, group, test }
}

function inList(field, flag, list, { severity = 'error', also = [] } = {}) {
  return check(field, flag, (v) => {
    const s = String(v)
    if (list.includes(s) || also.includes(s)) return null
    return severity === 'error'
      ? { id: 'field_not_in_list', severity, params: { value: s, valid: list.join(', ') } }
      : { id: 'field_unusual_value', severity, params: { value: s, valid: list.join(', ') } }
  })
}

function intRange(field, flag, min, max, { warnAbove, warnBelow } = {}) {
  return check(field, flag, (v) => {
    if (!isInt(v)) return { id: 'field_not_integer', severity: 'error', params: { value: String(v), valid: `${min}…${max}` } }
    const n = num(v)
    if (n < min || n > max) return { id: 'field_out_of_range', severity: 'error', params: { value: String(v), valid: `${min}…${max}` } }
    if (warnAbove !== undefined && n > warnAbove) return { id: 'field_above_usual', severity: 'warning', params: { value: String(v), valid: String(warnAbove) } }
    if (warnBelow !== undefined && n < warnBelow) return { id: 'field_below_usual', severity: 'warning', params: { value: String(v), valid: String(warnBelow) } }
    return null
  })
}

function numRange(field, flag, min, max, { warnAbove, exclusiveMin = false } = {}) {
  return check(field, flag, (v) => {
    const n = num(v)
    const range = `${min}…${max}`
    if (!Number.isFinite(n)) return { id: 'field_not_number', severity: 'error', params: { value: String(v), valid: range } }
    if (n < min || n > max || (exclusiveMin && n === min)) return { id: 'field_out_of_range', severity: 'error', params: { value: String(v), valid: range } }
    if (warnAbove !== undefined && n > warnAbove) return { id: 'field_above_usual', severity: 'warning', params: { value: String(v), valid: String(warnAbove) } }
    return null
  })
}

function bitrateField(field, flag, { warnAbove, warnBelow } = {}) {
  return check(field, flag, (v) => {
    const n = bitrate(v)
    if (!Number.isFinite(n) || n <= 0) return { id: 'field_bad_bitrate', severity: 'error', params: { value: String(v) } }
    if (warnAbove !== undefined && n > warnAbove) return { id: 'field_above_usual', severity: 'warning', params: { value: String(v), valid: human(warnAbove) } }
    if (warnBelow !== undefined && n < warnBelow) return { id: 'field_below_usual', severity: 'warning', params: { value: String(v), valid: human(warnBelow) } }
    return null
  })
}

function human(n) {
  if (n >= 1e6 && n % 1e6 === 0) return `${n / 1e6}M`
  if (n >= 1e3 && n % 1e3 === 0) return `${n / 1e3}k`
  return String(n)
}

function eachInList(field, flag, list) {
  return check(field, flag, (v) => {
    const bad = (Array.isArray(v) ? v : String(v).split('+').filter(Boolean).map((x) => `+${x}`)).filter((x) => !list.includes(x))
    return bad.length ? { id: 'field_unusual_value', severity: 'warning', params: { value: bad.join(''), valid: list.join(', ') } } : null
  })
}

const ALL_PRESETS = [...new Set([...V.SOFTWARE_PRESETS, 'placebo', ...V.NVENC_PRESETS, 'default', 'slow', 'medium', 'fast'])]
const ALL_PROFILES = [...new Set(Object.values(V.VIDEO_PROFILES).flat())]
const MAP_SPEC = /^(-?\d+(:([vasdt]|V)(:\d+)?|:\d+|:p:\d+(:\d+)?|:m:\S+)?\??|\[[^\]]+\])$/

export const FIELD_CHECKS = [
  // Input
  intRange('streamLoop', '-stream_loop', -1, INT_MAX),
  eachInList('fflags', '-fflags', V.INPUT_FFLAGS),
  inList('useWallclock', '-use_wallclock_as_timestamps', ['0', '1']),
  intRange('maxDelay', '-max_delay', 0, INT_MAX, { warnAbove: 5000000 }),
  intRange('timeout', '-timeout', 0, INT_MAX),
  intRange('threadQueueSize', '-thread_queue_size', 1, INT_MAX, { warnAbove: 65536 }),
  intRange('analyzeDuration', '-analyzeduration', 0, INT_MAX, { warnAbove: 60000000 }),
  intRange('probeSize', '-probesize', 32, INT_MAX, { warnAbove: 100000000 }),
  inList('reconnect', '-reconnect', ['0', '1']),
  inList('listen', '-listen', ['0', '1', '2']),
  check('inputHwaccel', '-hwaccel', (v) => {
    if (V.HWACCELS.includes(v)) return null
    const other = ['auto', ...V.HWACCEL_OUTPUT_FORMATS, 'dxva2', 'vdpau', 'videotoolbox', 'drm']
    if (other.includes(v)) return { id: 'field_unusual_value', severity: 'warning', params: { value: v, valid: V.HWACCELS.join(', ') } }
    return { id: 'field_not_in_list', severity: 'error', params: { value: v, valid: V.HWACCELS.join(', ') } }
  }),
  inList('inputHwaccelOutputFormat', '-hwaccel_output_format', V.HWACCEL_OUTPUT_FORMATS, { severity: 'warning' }),
  inList('inputNvdecDeint', '-deint', ['0', '1', '2', ...V.NVDEC_DEINT_MODES]),
  intRange('gpuIndex', '-gpu', -1, 63, { warnAbove: 15 }),
  inList('inputDecoderCodec', '-c:v', V.INPUT_DECODERS, { severity: 'warning' }),
  // Video
  inList('videoCodec', '-c:v', V.VIDEO_CODECS, { severity: 'warning' }),
  check('frameSize', '-s', (v, r) => {
    if (v !== 'custom') return null
    const text = String(r.customFrameSize ?? '')
    if (isPlaceholder(text)) return null
    const m = text.match(/^(-?\d+)x(-?\d+)$/)
    const auto = (x) => x === '-1' || x === '-2'
    if (!m || (auto(m[1]) && auto(m[2])) || [m[1], m[2]].some((x) => !auto(x) && Number(x) <= 0)) {
      return { id: 'field_bad_size', severity: 'error', group: 'customFrameSize', params: { value: text } }
    }
    const dims = [m[1], m[2]].filter((x) => !auto(x)).map(Number)
    if (dims.some((d) => d > 8192)) return { id: 'field_above_usual', severity: 'warning', group: 'customFrameSize', params: { value: text, valid: '8192' } }
    if (dims.some((d) => d % 2 === 1)) return { id: 'field_odd_size', severity: 'warning', group: 'customFrameSize', params: { value: text } }
    return null
  }),
  check('fps', '-r', (v, r) => {
    if (v !== 'custom') return null
    const text = String(r.customFps ?? '')
    if (isPlaceholder(text)) return null
    const n = rate(text)
    if (!Number.isFinite(n) || n <= 0) return { id: 'field_bad_rate', severity: 'error', group: 'customFps', params: { value: text } }
    if (n > 120) return { id: 'field_above_usual', severity: 'warning', group: 'customFps', params: { value: text, valid: '120' } }
    return null
  }),
  intRange('gop', '-g', 1, INT_MAX, { warnAbove: 600 }),
  intRange('keyintMin', '-keyint_min', 1, INT_MAX, { warnAbove: 600 }),
  inList('pixFmt', '-pix_fmt', V.PIX_FMTS, { severity: 'warning' }),
  inList('level', '-level:v', V.LEVELS, { also: ['10', '11', '12', '13', '20', '21', '22', '30', '31', '32', '40', '41', '42', '50', '51', '52'] }),
  inList('bsfVideo', '-bsf:v', V.VIDEO_BSFS, { severity: 'warning' }),
  inList('fieldOrder', '-field_order', V.FIELD_ORDERS),
  inList('colorPrimaries', '-color_primaries', V.COLOR_PRIMARIES),
  inList('colorTrc', '-color_trc', V.COLOR_TRCS),
  inList('colorspace', '-colorspace', V.COLORSPACES),
  intRange('scThreshold', '-sc_threshold', -1, 1000000, { warnAbove: 100 }),
  intRange('bframes', '-bf', -1, 16, { warnAbove: 4 }),
  intRange('refs', '-refs', 0, 16, { warnAbove: 6 }),
  check('aspect', '-aspect', (v) => {
    const s = String(v)
    const m = s.match(/^(\d+(\.\d+)?)[:/](\d+(\.\d+)?)$/)
    if ((m && Number(m[1]) > 0 && Number(m[3]) > 0) || num(s) > 0) return null
    return { id: 'field_bad_aspect', severity: 'error', params: { value: s } }
  }),
  inList('fpsSyncMode', '-fps_mode', V.FPS_MODES),
  check('maps', '-map', (v) => {
    const bad = (Array.isArray(v) ? v : [v]).filter((m) => !isPlaceholder(m) && !MAP_SPEC.test(String(m)))
    return bad.length ? { id: 'field_bad_map', severity: 'warning', params: { value: bad.join(', ') } } : null
  }),
  // Encoder
  bitrateField('targetBitrate', '-b:v', { warnAbove: 100e6, warnBelow: 100e3 }),
  numRange('crfValue', '-crf', 0, 63, { warnAbove: 35 }),
  bitrateField('maxrate', '-maxrate', { warnAbove: 100e6 }),
  bitrateField('bufsize', '-bufsize', { warnAbove: 200e6 }),
  check('preset', '-preset', (v) => (ALL_PRESETS.includes(v) ? null : { id: 'field_not_in_list', severity: 'error', params: { value: v, valid: ALL_PRESETS.join(', ') } }), 'l1_preset'),
  inList('tune', '-tune', V.TUNES, { severity: 'warning' }),
  inList('profile', '-profile:v', ALL_PROFILES),
  inList('tier', '-tier', V.TIERS),
  intRange('lookahead', '-rc-lookahead', 0, 250, { warnAbove: 32 }),
  // Output
  inList('outputFormat', '-f', V.OUTPUT_FORMATS, { severity: 'warning' }),
  numRange('hlsTime', '-hls_time', 0, 3600, { warnAbove: 10, exclusiveMin: true }),
  intRange('hlsListSize', '-hls_list_size', 0, INT_MAX, { warnAbove: 30 }),
  check('hlsFlags', '-hls_flags', (v) => {
    const bad = String(v).split('+').filter((x) => x && !V.HLS_FLAGS.includes(x))
    return bad.length ? { id: 'field_unusual_value', severity: 'warning', params: { value: bad.join('+'), valid: V.HLS_FLAGS.join(', ') } } : null
  }),
  inList('hlsSegmentType', '-hls_segment_type', V.HLS_SEGMENT_TYPES),
  inList('avoidNegativeTs', '-avoid_negative_ts', V.AVOID_NEGATIVE_TS, { also: ['-1', '0', '1', '2'] }),
  intRange('mpegtsServiceId', '-mpegts_service_id', 1, 65535),
  intRange('mpegtsPmtStartPid', '-mpegts_pmt_start_pid', 16, 8186),
  intRange('mpegtsStartPid', '-mpegts_start_pid', 16, 7936),
  eachInList('mpegtsFlags', '-mpegts_flags', V.MPEGTS_FLAGS),
  intRange('pcrPeriod', '-pcr_period', 0, INT_MAX, { warnAbove: 100 }),
  // Audio
  inList('audioCodec', '-c:a', V.AUDIO_CODECS, { severity: 'warning' }),
  check('sampleRate', '-ar', (v) => {
    if (!isInt(v) || num(v) < 8000 || num(v) > 192000) return { id: 'field_out_of_range', severity: 'error', params: { value: String(v), valid: '8000…192000' } }
    return V.SAMPLE_RATES.includes(String(num(v))) ? null : { id: 'field_unusual_value', severity: 'warning', params: { value: String(v), valid: '44100, 48000, 96000' } }
  }),
  check('channels', '-ac', (v) => {
    if (['mono', 'stereo', '5.1'].includes(v)) return null
    if (!isInt(v) || num(v) < 1 || num(v) > 8) return { id: 'field_out_of_range', severity: 'error', params: { value: String(v), valid: '1…8' } }
    return { id: 'field_unusual_value', severity: 'warning', params: { value: String(v), valid: '1, 2, 6' } }
  }),
  inList('channelLayout', '-channel_layout', V.CHANNEL_LAYOUTS, { severity: 'warning' }),
  bitrateField('audioBitrate', '-b:a', { warnAbove: 640e3 }),
  intRange('dialnorm', '-dialnorm', -31, -1),
  inList('bsfAudio', '-bsf:a', V.AUDIO_BSFS, { severity: 'warning' }),
]

export function fieldFindings(record) {
  const out = []
  for (const c of FIELD_CHECKS) {
    const v = record[c.field]
    if (!isSet(v) && v !== 0) continue
    if (typeof v === 'string' && isPlaceholder(v)) continue
    if (Array.isArray(v) && v.length === 0) continue
    const f = c.test(v, record)
    if (f) out.push({ id: f.id, group: f.group ?? c.group, layer: 1, severity: f.severity, flag: c.flag, params: { label: c.field, ...f.params } })
  }
  return out
}
