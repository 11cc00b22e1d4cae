// Readings of option values for the validator: numbers, bitrates, frame
// rates and sizes, and the codec families. A value that cannot be read (a
// placeholder among them) reads as NaN or null, so no check fires on it.
import {
  H264_CODECS,
  HEVC_CODECS,
  NVENC_CODECS,
  QSV_CODECS,
  VAAPI_CODECS,
  isPlaceholder,
} from '../ffcommand/vocab.js'

export { isPlaceholder }

export const isSet = (v) => v !== undefined && v !== null && v !== '' && v !== false

// A plain decimal or "0x" hexadecimal number, else NaN.
export function num(v) {
  if (typeof v === 'number') return v
  if (typeof v === 'boolean') return v ? 1 : 0
  const s = String(v ?? '').trim()
  if (/^[+-]?(\d+\.?\d*|\.\d+)$/.test(s)) return Number(s)
  if (/^0x[0-9a-f]+$/i.test(s)) return parseInt(s, 16)
  return NaN
}

export function isInt(v) {
  const n = num(v)
  return Number.isInteger(n)
}

// A bitrate: a number with an optional k, M or G (1000, 10^6, 10^9).
export function bitrate(v) {
  if (typeof v === 'number') return v
  const m = String(v ?? '').trim().match(/^(\d+\.?\d*|\.\d+)([kKmMgG]?)$/)
  if (!m) return NaN
  const mult = { '': 1, k: 1e3, m: 1e6, g: 1e9 }[m[2].toLowerCase()]
  return Number(m[1]) * mult
}

export function isBitrate(v) {
  return Number.isFinite(bitrate(v))
}

// A frame rate: a number or a fraction.
export function rate(v) {
  const s = String(v ?? '').trim()
  const m = s.match(/^(\d+\.?\d*)\/(\d+\.?\d*)$/)
  if (m) return Number(m[2]) > 0 ? Number(m[1]) / Number(m[2]) : NaN
  return num(s)
}

// The output frame rate of a record, NaN when not set or unreadable.
export function fpsOf(r) {
  if (r.fps === 'custom') return rate(r.customFps)
  if (!isSet(r.fps) || r.fps === 'original') return NaN
  return rate(r.fps)
}

// The output frame size of a record, {w, h} or null.
export function sizeOf(r) {
  const text = r.frameSize === 'custom' ? r.customFrameSize : r.frameSize
  const m = String(text ?? '').match(/^(-?\d+)x(-?\d+)$/)
  if (!m) return null
  return { w: Number(m[1]), h: Number(m[2]) }
}

export function knownSize(r) {
  const s = sizeOf(r)
  return s && s.w > 0 && s.h > 0 ? s : null
}

export const isNvenc = (c) => NVENC_CODECS.includes(c)
export const isVaapi = (c) => VAAPI_CODECS.includes(c)
export const isQsv = (c) => QSV_CODECS.includes(c)
export const isH264 = (c) => H264_CODECS.includes(c)
export const isHevc = (c) => HEVC_CODECS.includes(c)
export const isSoftware = (c) => c === 'libx264' || c === 'libx265'
export const isCuvid = (c) => typeof c === 'string' && c.endsWith('_cuvid')

// A codec that encodes (not copied, not disabled, and named).
export const encodes = (c) => isSet(c) && c !== 'copy' && c !== 'disabled' && !isPlaceholder(c)

export function is10bit(pixFmt) {
  return /(10|12)(le|be)?$/.test(String(pixFmt ?? '')) || pixFmt === 'p010le' || pixFmt === 'p016le'
}

export function chromaOf(pixFmt) {
  const m = String(pixFmt ?? '').match(/^yuvj?(4\d\d)/)
  return m ? m[1] : null
}

// Every filter atom of the record's chain and graph.
export function filterNames(r) {
  const names = (r.vfAtoms ?? []).map((a) => a.name)
  if (isSet(r.filterComplex)) {
    for (const part of String(r.filterComplex).split(/[,;]/)) {
      const name = part.replace(/^(\s*\[[^\]]*\])+/, '').split('=')[0].split('@')[0].trim()
      if (name) names.push(name)
    }
  }
  return names
}

// Tokens of the options the builder keeps as they stand (such as "-af").
export function passthroughValue(r, flag) {
  const p = (r._passthrough ?? []).find((e) => e.tokens[0] === flag)
  return p ? p.tokens[1] : undefined
}

export const LIVE_INPUTS = ['udp', 'rtp', 'rtmp', 'http', 'srt']
