// Layers 2 and 3 of the validator: rules over the parsed record. Layer 2
// checks that the settings agree with each other; layer 3 checks broadcast
// practice. A rule's check returns false (nothing to report), true, or the
// parameters of its message; its English message is the fallback text when
// a message table has none for its id.
import {
  bitrate,
  encodes,
  filterNames,
  fpsOf,
  is10bit,
  isCuvid,
  isH264,
  isHevc,
  isNvenc,
  isPlaceholder,
  isQsv,
  isSet,
  isSoftware,
  isVaapi,
  knownSize,
  LIVE_INPUTS,
  num,
  passthroughValue,
} from './values.js'
import { NVENC_PRESETS, SOFTWARE_PRESETS, VIDEO_PROFILES } from '../ffcommand/vocab.js'

function rule(id, group, layer, severity, flag, check, message) {
  return { id, group, layer, severity, flag, check, message }
}
const L2 = (id, group, severity, flag, check, message) => rule(id, group, 2, severity, flag, check, message)
const L3 = (id, group, severity, flag, check, message) => rule(id, group, 3, severity, flag, check, message)

// What the rules look at, read once from the record.
export function context(r) {
  const vc = r.videoCodec
  const ac = r.audioCodec
  const filters = filterNames(r)
  return {
    r,
    vc,
    ac,
    encV: encodes(vc),
    encA: encodes(ac),
    copyV: vc === 'copy',
    copyA: ac === 'copy',
    disV: vc === 'disabled',
    disA: ac === 'disabled',
    fmt: r.outputFormat,
    hw: isSet(r.inputHwaccel) && r.inputHwaccel !== 'none' ? r.inputHwaccel : null,
    hwOut: isSet(r.inputHwaccelOutputFormat) ? r.inputHwaccelOutputFormat : null,
    fps: fpsOf(r),
    size: knownSize(r),
    br: bitrate(r.targetBitrate),
    maxr: bitrate(r.maxrate),
    buf: bitrate(r.bufsize),
    abr: bitrate(r.audioBitrate),
    gop: num(r.gop),
    bf: num(r.bframes),
    inType: r._inputTypeDerived ? r.inputType : null,
    filters,
    deint: r.deinterlaceFilter ?? null,
    hasChain: isSet(r.vfChain),
    liveOut: ['mpegts', 'flv', 'hls'].includes(r.outputFormat),
    pix: isSet(r.pixFmt) && !isPlaceholder(r.pixFmt) ? r.pixFmt : null,
    fflags: Array.isArray(r.fflags) ? r.fflags : [],
  }
}

const HDR_TRC = ['smpte2084', 'arib-std-b67']
const NVENC_PIX = ['yuv420p', 'nv12', 'p010le', 'yuv444p', 'p016le', 'yuv444p16le', 'cuda']
const NVENC_ACCEPTED_SW_PRESETS = ['slow', 'medium', 'fast', 'default']
const CHANNELS_OF = { mono: 1, stereo: 2, '5.1': 6 }
const LAYOUT_CHANNELS = { mono: 1, stereo: 2, '2.1': 3, '3.0': 3, '4.0': 4, quad: 4, '5.0': 5, '5.1': 6, '5.1(side)': 6, '6.1': 7, '7.1': 8 }
const channelsOf = (r) => CHANNELS_OF[r.channels] ?? num(r.channels)
const hasAny = (r, keys) => keys.some((k) => isSet(r[k]))
const fmtRate = (n) => (n >= 1e6 ? `${+(n / 1e6).toFixed(2)}M` : n >= 1e3 ? `${+(n / 1e3).toFixed(1)}k` : String(n))
const nearWhole = (x) => Math.abs(x - Math.round(x)) <= 0.01
const apiOf = (name) => (name === 'cuda' ? 'cuda' : name === 'vaapi' ? 'vaapi' : name === 'qsv' ? 'qsv' : name)

// Level limits of H.264: the largest frame (in pixels) and its frame rate.
const H264_LEVELS = [
  { levels: ['3', '3.0', '30'], w: 720, h: 480, fps: 30 },
  { levels: ['3.1', '31'], w: 1280, h: 720, fps: 30 },
  { levels: ['4', '4.0', '40'], w: 1920, h: 1080, fps: 30 },
  { levels: ['4.1', '41', '4.2', '42'], w: 1920, h: 1080, fps: 60 },
  { levels: ['5', '5.0', '50'], w: 4096, h: 2304, fps: 30 },
  { levels: ['5.1', '51'], w: 4096, h: 2304, fps: 60 },
]

// Floors of the video bitrate by frame size, and of the audio bitrate by
// codec and channel count.
const VIDEO_FLOORS = {
  '426x240': 500e3, '640x360': 800e3, '352x240': 400e3, '352x288': 400e3, '640x480': 800e3, '704x480': 1e6,
  '704x576': 1e6, '720x480': 1e6, '720x576': 1e6, '1280x720': 1.5e6, '1920x1080': 3e6, '3840x2160': 8e6,
}
const AUDIO_FLOORS = {
  aac: { 1: 64e3, 2: 96e3, 6: 256e3 },
  ac3: { 2: 128e3, 6: 384e3 },
  eac3: { 2: 96e3, 6: 256e3 },
  libmp3lame: { 1: 64e3, 2: 128e3 },
  libopus: { 1: 48e3, 2: 96e3, 6: 192e3 },
  mp2: { 1: 64e3, 2: 192e3 },
  libtwolame: { 1: 64e3, 2: 192e3 },
}

export const RULES = [
  // ---- Layer 2: consistency ----
  L2('copy_deinterlace', 'copy_video_filter', 'error', '-filter:v', (c) => c.copyV && !!c.deint && { value: c.deint },
    'The deinterlace filter {value} cannot run on copied video: filters need decoded frames.'),
  L2('copy_video_filter_chain', 'copy_video_filter', 'error', '-filter:v', (c) => c.copyV && c.hasChain,
    'A video filter cannot run on copied video: encode the video or remove the filter.'),
  L2('copy_video_size', 'copy_video_filter', 'error', '-s', (c) => c.copyV && isSet(c.r.frameSize),
    'A frame size needs scaling, which copied video cannot do.'),
  L2('copy_video_fps', 'copy_video_filter', 'warning', '-r', (c) => c.copyV && isSet(c.r.fps) && c.r.fps !== 'original',
    'A frame rate with copied video only relabels the timestamps; frames are neither dropped nor added.'),
  L2('copy_pixfmt', 'copy_video_pixfmt', 'error', '-pix_fmt', (c) => c.copyV && !!c.pix,
    'A pixel format cannot be applied to copied video.'),
  L2('copy_audio_samplerate', 'copy_audio_filter', 'error', '-ar', (c) => c.copyA && isSet(c.r.sampleRate),
    'A sample rate needs resampling, which copied audio cannot do.'),
  L2('copy_audio_channels', 'copy_audio_filter', 'error', '-ac', (c) => c.copyA && isSet(c.r.channels),
    'A channel count needs remixing, which copied audio cannot do.'),
  L2('copy_audio_af', 'copy_audio_filter', 'error', '-af', (c) => c.copyA && passthroughValue(c.r, '-af') !== undefined,
    'An audio filter cannot run on copied audio.'),

  L2('nvenc_no_hwaccel', 'hwaccel_mismatch', 'error', '-hwaccel', (c) => isNvenc(c.vc) && c.hw !== null && c.hw !== 'cuda' && (c.hw !== 'auto') && { value: c.hw },
    'NVENC encoders work with -hwaccel cuda; {value} decodes on another device.'),
  L2('vaapi_codec_hwaccel', 'hwaccel_mismatch', 'error', '-hwaccel', (c) => isVaapi(c.vc) && c.hw !== null && c.hw !== 'vaapi' && { value: c.hw },
    'VA-API encoders need -hwaccel vaapi, not {value}.'),
  L2('qsv_codec_hwaccel', 'hwaccel_mismatch', 'error', '-hwaccel', (c) => isQsv(c.vc) && (c.hw === 'cuda' || c.hw === 'vaapi') && { value: c.hw },
    'Quick Sync encoders cannot take frames decoded with -hwaccel {value}.'),
  L2('cuvid_without_cuda', 'hwaccel_mismatch', 'warning', '-hwaccel', (c) => isCuvid(c.r.inputDecoderCodec) && c.hw !== null && c.hw !== 'cuda' && { value: c.r.inputDecoderCodec },
    'The decoder {value} runs on NVIDIA hardware; use -hwaccel cuda with it.'),

  L2('preset_without_encoder', 'l1_preset', 'warning', '-preset', (c) => isSet(c.r.preset) && !isSet(c.vc),
    'A preset is set but no video codec: the preset depends on the encoder that ffmpeg picks.'),

  L2('software_nvenc_preset', 'codec_preset_mismatch', 'error', '-preset', (c) => isSoftware(c.vc) && NVENC_PRESETS.includes(c.r.preset) && { value: c.r.preset, codec: c.vc },
    'The preset {value} is an NVENC preset; {codec} takes ultrafast to veryslow.'),
  L2('nvenc_software_preset', 'codec_preset_mismatch', 'error', '-preset', (c) => isNvenc(c.vc) && SOFTWARE_PRESETS.includes(c.r.preset) && !NVENC_ACCEPTED_SW_PRESETS.includes(c.r.preset) && { value: c.r.preset },
    'NVENC does not know the preset {value}; use p1 to p7 (or slow, medium, fast).'),
  L2('vaapi_preset', 'codec_preset_mismatch', 'warning', '-preset', (c) => isVaapi(c.vc) && isSet(c.r.preset),
    'VA-API encoders have no presets; -preset is ignored.'),

  L2('nvenc_pixfmt', 'codec_pixfmt', 'error', '-pix_fmt', (c) => isNvenc(c.vc) && c.pix && !NVENC_PIX.includes(c.pix) && { value: c.pix },
    'NVENC cannot encode the pixel format {value}; use yuv420p, nv12 or p010le.'),
  L2('mpeg2_pixfmt', 'codec_pixfmt', 'error', '-pix_fmt', (c) => c.vc === 'mpeg2video' && c.pix && !['yuv420p', 'yuv422p'].includes(c.pix) && { value: c.pix },
    'mpeg2video encodes only yuv420p and yuv422p, not {value}.'),
  L2('h264_nvenc_10bit', 'codec_pixfmt', 'error', '-pix_fmt', (c) => c.vc === 'h264_nvenc' && c.pix && is10bit(c.pix) && { value: c.pix },
    'h264_nvenc has no 10-bit mode ({value}); use hevc_nvenc for 10-bit video.'),
  L2('vaapi_pixfmt', 'codec_pixfmt', 'warning', '-pix_fmt', (c) => isVaapi(c.vc) && c.pix && !['nv12', 'p010le', 'vaapi'].includes(c.pix) && { value: c.pix },
    'VA-API encoders take nv12 or p010le frames; {value} has to be converted and uploaded first.'),

  L2('crf_with_bitrate', 'bitrate_mode', 'error', '-b:v/-crf', (c) => c.r.bitrateMode === 'crf' && isSet(c.r.targetBitrate),
    'Constant quality (-crf) and a target bitrate (-b:v) exclude each other.'),
  L2('crf_hardware', 'bitrate_mode', 'error', '-crf', (c) => isSet(c.r.crfValue) && (isNvenc(c.vc) || isVaapi(c.vc) || isQsv(c.vc)) && { codec: c.vc },
    '{codec} has no -crf; hardware encoders use -cq, -qp or -global_quality.'),
  L2('crf_mpeg', 'bitrate_mode', 'warning', '-crf', (c) => isSet(c.r.crfValue) && (c.vc === 'mpeg2video' || c.vc === 'mpeg4') && { codec: c.vc },
    '{codec} ignores -crf; set a bitrate or -q:v instead.'),
  L2('crf_maxrate_no_bufsize', 'bitrate_mode', 'warning', '-bufsize', (c) => c.r.bitrateMode === 'crf' && isSet(c.r.maxrate) && !isSet(c.r.bufsize),
    'A capped constant-quality encode needs -bufsize next to -maxrate.'),

  L2('vbr_no_bufsize', 'vbr_limits', 'warning', '-bufsize', (c) => c.r.bitrateMode === 'vbr' && isSet(c.r.maxrate) && !isSet(c.r.bufsize) && !(c.maxr < c.br),
    'A maximum rate without -bufsize is not enforced: the encoder has no buffer to measure it against.'),
  L2('maxrate_without_target', 'vbr_limits', 'warning', '-maxrate', (c) => isSet(c.r.maxrate) && !isSet(c.r.targetBitrate) && !isSet(c.r.crfValue),
    'A maximum rate without a target bitrate or -crf leaves the average to the encoder.'),

  L2('hdr_trc_8bit', 'hdr_consistency', 'error', '-color_trc', (c) => HDR_TRC.includes(c.r.colorTrc) && c.pix && !is10bit(c.pix) && { value: c.r.colorTrc, pix: c.pix },
    'The HDR transfer {value} needs 10-bit video; {pix} is 8-bit.'),
  L2('hdr_primaries', 'hdr_consistency', 'warning', '-color_primaries', (c) => (HDR_TRC.includes(c.r.colorTrc) || String(c.r.colorspace ?? '').startsWith('bt2020')) && isSet(c.r.colorPrimaries) && c.r.colorPrimaries !== 'bt2020' && { value: c.r.colorPrimaries },
    'HDR and BT.2020 video uses the bt2020 primaries, not {value}.'),
  L2('hdr_h264', 'hdr_consistency', 'warning', '-color_trc', (c) => HDR_TRC.includes(c.r.colorTrc) && isH264(c.vc),
    'HDR in H.264 is rarely decoded correctly; HEVC is the usual codec for HDR.'),

  L2('deint_field_order', 'interlace', 'warning', '-field_order', (c) => !!c.deint && ['tt', 'bb', 'tb', 'bt'].includes(c.r.fieldOrder) && { value: c.r.fieldOrder },
    'The video is deinterlaced but marked as interlaced ({value}); use progressive.'),
  L2('sw_deint_gpu_frames', 'interlace', 'error', '-filter:v', (c) => ['yadif', 'bwdif'].includes(c.deint) && c.hwOut !== null && { value: c.deint, hw: c.hwOut },
    'The software filter {value} cannot read frames kept on the GPU ({hw}); use {value}_cuda or download the frames.'),

  L2('deint_without_cuvid', 'nvdec_deint', 'error', '-deint', (c) => isSet(c.r.inputNvdecDeint) && !isCuvid(c.r.inputDecoderCodec),
    '-deint is an option of the NVDEC (cuvid) decoders; set one as the input decoder.'),
  L2('double_deinterlace', 'nvdec_deint', 'warning', '-deint', (c) => isSet(c.r.inputNvdecDeint) && !['0', 'weave'].includes(String(c.r.inputNvdecDeint)) && !!c.deint,
    'The decoder already deinterlaces (-deint); the deinterlace filter does it a second time.'),
  L2('deint_bob_rate', 'nvdec_deint', 'info', '-deint', (c) => ['1', 'bob'].includes(String(c.r.inputNvdecDeint ?? '')),
    '-deint bob outputs one frame per field, doubling the frame rate.'),

  L2('pid_overlap', 'pid_range', 'error', '-mpegts_start_pid', (c) => isSet(c.r.mpegtsStartPid) && num(c.r.mpegtsStartPid) === num(c.r.mpegtsPmtStartPid) && { value: c.r.mpegtsStartPid },
    'The PMT and the elementary streams would share PID {value}.'),
  L2('pid_dvb_reserved', 'pid_range', 'info', '-mpegts_start_pid', (c) => [c.r.mpegtsStartPid, c.r.mpegtsPmtStartPid].some((p) => num(p) >= 0x10 && num(p) <= 0x1f),
    'PIDs 0x10 to 0x1F carry the DVB tables (NIT, SDT, EIT); receivers may read streams there as tables.'),

  L2('hls_options_not_hls', 'container_flag_mismatch', 'warning', '-f', (c) => !['hls'].includes(c.fmt) && hasAny(c.r, ['hlsTime', 'hlsListSize', 'hlsFlags', 'hlsSegmentType']) && { value: c.fmt },
    'HLS options are set but the output format is {value}; they are ignored.'),
  L2('mpegts_options_not_mpegts', 'container_flag_mismatch', 'warning', '-f', (c) => c.fmt !== 'mpegts' && c.fmt !== 'hls' && hasAny(c.r, ['mpegtsServiceId', 'mpegtsPmtStartPid', 'mpegtsStartPid', 'mpegtsFlags', 'pcrPeriod']) && { value: c.fmt },
    'MPEG-TS options are set but the output format is {value}; they are ignored.'),

  L2('flv_video_codec', 'container_codec_compat', 'error', '-c:v', (c) => c.fmt === 'flv' && ['mpeg2video', 'libx265', 'hevc_nvenc', 'hevc_vaapi', 'hevc_qsv'].includes(c.vc) && { value: c.vc },
    'FLV (RTMP) does not carry {value}; use H.264.'),
  L2('flv_audio_codec', 'container_codec_compat', 'error', '-c:a', (c) => c.fmt === 'flv' && ['ac3', 'eac3', 'mp2', 'libtwolame', 'libopus'].includes(c.ac) && { value: c.ac },
    'FLV (RTMP) does not carry {value}; use AAC or MP3.'),
  L2('hls_video_codec', 'container_codec_compat', 'error', '-c:v', (c) => c.fmt === 'hls' && ['mpeg2video', 'mpeg4'].includes(c.vc) && { value: c.vc },
    'HLS players do not play {value}; use H.264 or HEVC.'),
  L2('mpegts_opus', 'container_codec_compat', 'warning', '-c:a', (c) => (c.fmt === 'mpegts' || c.fmt === 'hls') && c.ac === 'libopus',
    'Opus in MPEG-TS is understood by few receivers.'),

  L2('copyts_hls', 'timestamp_handling', 'warning', '-copyts', (c) => c.r.copyts === true && c.fmt === 'hls',
    'With -copyts, HLS segments keep the input timestamps, which confuses players when the input starts late or wraps.'),
  L2('wallclock_copyts', 'timestamp_handling', 'warning', '-copyts', (c) => isSet(c.r.useWallclock) && String(c.r.useWallclock) !== '0' && c.r.copyts === true,
    'Wall-clock timestamps with -copyts carry the clock time into the output timestamps.'),

  L2('reconnect_not_http', 'reconnect', 'warning', '-reconnect', (c) => isSet(c.r.reconnect) && String(c.r.reconnect) !== '0' && c.inType !== null && c.inType !== 'http' && { value: c.inType },
    '-reconnect works only for HTTP inputs; this input is {value}.'),
  L2('reconnect_streamed_alone', 'reconnect', 'warning', '-reconnect', (c) => isSet(c.r.reconnectStreamed) && String(c.r.reconnectStreamed) !== '0' && (!isSet(c.r.reconnect) || String(c.r.reconnect) === '0'),
    '-reconnect_streamed has no effect without -reconnect 1.'),

  L2('timeout_too_low', 'timeout', 'warning', '-timeout', (c) => num(c.r.timeout) > 0 && num(c.r.timeout) < 1000000 && { value: c.r.timeout },
    'A timeout of {value} µs is below one second: a short gap in the input already ends the stream.'),

  L2('dialnorm_not_ac3', 'dialnorm', 'error', '-dialnorm', (c) => isSet(c.r.dialnorm) && isSet(c.ac) && !['ac3', 'eac3', 'copy', 'disabled'].includes(c.ac) && { value: c.ac },
    '-dialnorm is an option of the AC-3 encoders, not of {value}.'),

  L2('hls_hevc_ts', 'hls_hevc_compat', 'warning', '-c:v', (c) => c.fmt === 'hls' && isHevc(c.vc) && c.r.hlsSegmentType !== 'fmp4',
    'HEVC in HLS needs fMP4 segments (-hls_segment_type fmp4) for Apple players.'),
  L2('hls_hevc_tag', 'hls_hevc_compat', 'info', '-c:v', (c) => c.fmt === 'hls' && isHevc(c.vc) && c.r.hlsSegmentType === 'fmp4' && passthroughValue(c.r, '-tag:v') !== 'hvc1',
    'Apple players expect HEVC tagged as hvc1 (-tag:v hvc1).'),

  L2('adtstoasc_not_aac', 'aac_bsf', 'error', '-bsf:a', (c) => c.r.bsfAudio === 'aac_adtstoasc' && isSet(c.ac) && !['aac', 'copy'].includes(c.ac) && { value: c.ac },
    'aac_adtstoasc works on AAC only, not on {value}.'),
  L2('adtstoasc_mpegts', 'aac_bsf', 'warning', '-bsf:a', (c) => c.r.bsfAudio === 'aac_adtstoasc' && c.fmt === 'mpegts',
    'MPEG-TS carries AAC with ADTS headers; aac_adtstoasc removes them.'),

  L2('h264_bsf_on_hevc', 'h264_bsf', 'error', '-bsf:v', (c) => c.r.bsfVideo === 'h264_mp4toannexb' && isHevc(c.vc),
    'h264_mp4toannexb cannot process HEVC; use hevc_mp4toannexb.'),
  L2('hevc_bsf_on_h264', 'h264_bsf', 'error', '-bsf:v', (c) => c.r.bsfVideo === 'hevc_mp4toannexb' && isH264(c.vc),
    'hevc_mp4toannexb cannot process H.264; use h264_mp4toannexb.'),
  L2('annexb_for_mp4', 'h264_bsf', 'warning', '-bsf:v', (c) => /mp4toannexb$/.test(c.r.bsfVideo ?? '') && ['mp4', 'flv', 'matroska'].includes(c.fmt) && { value: c.fmt },
    '{value} stores video without Annex B start codes; the filter is for MPEG-TS.'),

  L2('bufsize_without_rate', 'bitrate_completeness', 'warning', '-bufsize', (c) => isSet(c.r.bufsize) && !isSet(c.r.targetBitrate) && !isSet(c.r.maxrate),
    '-bufsize without -b:v or -maxrate has nothing to control.'),
  L2('encoder_default_rate', 'bitrate_completeness', 'info', '-b:v', (c) => c.encV && !isSet(c.r.targetBitrate) && !isSet(c.r.crfValue) && !isSet(c.r.maxrate),
    'No bitrate and no -crf: the encoder uses its own default.'),
  L2('audio_encoder_default_rate', 'bitrate_completeness', 'info', '-b:a', (c) => c.encA && !isSet(c.r.audioBitrate),
    'No audio bitrate: the encoder uses its own default.'),

  L2('maxrate_lt_bitrate', 'bitrate_math', 'error', '-maxrate', (c) => c.maxr < c.br && { value: c.r.maxrate, target: c.r.targetBitrate },
    'The maximum rate {value} is below the target bitrate {target}.'),
  L2('bufsize_too_small', 'bitrate_math', 'warning', '-bufsize', (c) => c.buf < c.br && { value: c.r.bufsize, target: c.r.targetBitrate },
    'The buffer {value} is smaller than the target bitrate {target}: the rate control cannot even hold one second.'),
  L2('audio_above_video', 'bitrate_math', 'warning', '-b:a', (c) => c.abr > c.br && { value: c.r.audioBitrate, target: c.r.targetBitrate },
    'The audio bitrate {value} is above the video bitrate {target}.'),

  L2('copy_preset', 'copy_preset', 'warning', '-preset', (c) => c.copyV && isSet(c.r.preset), 'A preset has no effect on copied video.'),
  L2('copy_bframes', 'copy_bframes', 'warning', '-bf', (c) => c.copyV && isSet(c.r.bframes), 'B-frames cannot be changed on copied video.'),
  L2('copy_refs', 'copy_refs', 'warning', '-refs', (c) => c.copyV && isSet(c.r.refs), 'Reference frames cannot be changed on copied video.'),
  L2('copy_color', 'copy_color', 'warning', '-color_primaries', (c) => c.copyV && hasAny(c.r, ['colorPrimaries', 'colorTrc', 'colorspace']),
    'Colour settings only relabel copied video; the pictures are not converted.'),
  L2('copy_profile', 'copy_profile', 'warning', '-profile:v', (c) => c.copyV && isSet(c.r.profile), 'A profile has no effect on copied video.'),
  L2('copy_level', 'copy_level', 'warning', '-level:v', (c) => c.copyV && isSet(c.r.level), 'A level has no effect on copied video.'),
  L2('copy_gop', 'copy_gop', 'warning', '-g', (c) => c.copyV && isSet(c.r.gop), 'The GOP of copied video stays as it was encoded.'),
  L2('copy_audio_bitrate', 'copy_audio_ignored', 'warning', '-b:a', (c) => c.copyA && isSet(c.r.audioBitrate), 'An audio bitrate has no effect on copied audio.'),

  L2('layout_channels_mismatch', 'channel_consistency', 'error', '-ac', (c) => {
    const layout = LAYOUT_CHANNELS[c.r.channelLayout]
    const n = channelsOf(c.r)
    return layout !== undefined && Number.isFinite(n) && layout !== n && { value: c.r.channelLayout, count: n }
  }, 'The channel layout {value} does not have {count} channels.'),
  L2('channels_codec_limit', 'channel_consistency', 'error', '-ac', (c) => ['mp2', 'libtwolame', 'libmp3lame'].includes(c.ac) && channelsOf(c.r) > 2 && { value: c.ac },
    '{value} encodes at most two channels.'),

  L2('nobuffer_file', 'input_flags', 'warning', '-fflags', (c) => c.fflags.includes('+nobuffer') && c.inType === 'file',
    '+nobuffer is meant for live inputs; reading a file it only adds risk of broken timestamps.'),

  L2('hwaccel_output_without_hwaccel', 'hwaccel_output_fmt', 'error', '-hwaccel_output_format', (c) => c.hwOut !== null && c.hw === null,
    '-hwaccel_output_format needs -hwaccel.'),
  L2('hwaccel_output_mismatch', 'hwaccel_output_fmt', 'error', '-hwaccel_output_format', (c) => c.hwOut !== null && c.hw !== null && ['cuda', 'vaapi', 'qsv'].includes(c.hwOut) && apiOf(c.hw) !== c.hwOut && { value: c.hwOut, hw: c.hw },
    'Frames decoded with -hwaccel {hw} cannot be kept as {value} frames.'),
  L2('gpu_frames_software_encoder', 'hwaccel_output_fmt', 'error', '-hwaccel_output_format', (c) => c.hwOut !== null && (isSoftware(c.vc) || ['mpeg2video', 'mpeg4'].includes(c.vc)) && !c.filters.includes('hwdownload') && { value: c.vc },
    'Frames kept on the GPU cannot reach the software encoder {value}; add hwdownload or encode on the GPU.'),
  L2('hwaccel_frames_download', 'hwaccel_output_fmt', 'info', '-hwaccel', (c) => c.hw !== null && c.hw !== 'auto' && c.hwOut === null,
    'Without -hwaccel_output_format the decoded frames are copied back to system memory.'),

  L2('gpu_without_nvidia', 'gpu_index', 'warning', '-gpu', (c) => isSet(c.r.gpuIndex) && !isNvenc(c.vc) && !isCuvid(c.r.inputDecoderCodec) && c.hw !== 'cuda' && !isPlaceholder(c.vc),
    '-gpu selects an NVIDIA device, but nothing here runs on one.'),

  L2('listen_wrong_input', 'listen_mode', 'error', '-listen', (c) => isSet(c.r.listen) && String(c.r.listen) !== '0' && c.inType !== null && !['rtmp', 'http'].includes(c.inType) && { value: c.inType },
    '-listen works for RTMP and HTTP inputs, not for {value}.'),
  L2('listen_with_reconnect', 'listen_mode', 'warning', '-listen', (c) => isSet(c.r.listen) && String(c.r.listen) !== '0' && isSet(c.r.reconnect) && String(c.r.reconnect) !== '0',
    '-reconnect has no meaning while ffmpeg waits for the sender (-listen).'),

  L2('cuda_filter_without_cuda', 'cuda_filter_hwaccel', 'error', '-filter:v', (c) => {
    const f = c.filters.find((n) => /_(cuda|npp)$/.test(n))
    return !!f && c.hw !== 'cuda' && { value: f }
  }, 'The filter {value} runs on CUDA frames; it needs -hwaccel cuda.'),
  L2('cuda_filter_without_output_format', 'cuda_filter_hwaccel', 'error', '-hwaccel_output_format', (c) => {
    const f = c.filters.find((n) => /_(cuda|npp)$/.test(n))
    return !!f && c.hw === 'cuda' && c.hwOut !== 'cuda' && !c.filters.includes('hwupload_cuda') && !c.filters.includes('hwupload') && { value: f }
  }, 'The filter {value} needs the frames on the GPU: add -hwaccel_output_format cuda.'),

  L2('vaapi_filter_without_vaapi', 'vaapi_filter_hwaccel', 'error', '-filter:v', (c) => {
    const f = c.filters.find((n) => /_vaapi$/.test(n))
    return !!f && c.hw !== 'vaapi' && !c.filters.includes('hwupload') && { value: f }
  }, 'The filter {value} runs on VA-API frames; it needs -hwaccel vaapi or hwupload.'),

  L2('h264_level_exceeded', 'level_limits', 'error', '-level:v', (c) => {
    if (!['libx264', 'h264_nvenc', 'h264_vaapi'].includes(c.vc) || !isSet(c.r.level) || !c.size) return false
    const lim = H264_LEVELS.find((l) => l.levels.includes(String(c.r.level)))
    if (!lim) return false
    const tooBig = c.size.w * c.size.h > lim.w * lim.h || c.size.w > Math.max(lim.w, lim.h) * 2
    const tooFast = Number.isFinite(c.fps) && c.fps > lim.fps + 0.01
    return (tooBig || tooFast) && { value: c.r.level, limit: `${lim.w}x${lim.h}@${lim.fps}` }
  }, 'Level {value} allows at most {limit}; raise the level or lower the size or frame rate.'),

  L2('profile_not_for_codec', 'codec_profile_compat', 'error', '-profile:v', (c) => {
    const list = VIDEO_PROFILES[c.vc]
    return !!list && isSet(c.r.profile) && !isPlaceholder(c.r.profile) && !list.includes(c.r.profile) && { value: c.r.profile, codec: c.vc, valid: list.join(', ') }
  }, '{codec} has no profile {value}; its profiles are {valid}.'),
  L2('profile_10bit_mismatch', 'codec_profile_compat', 'error', '-profile:v', (c) => {
    if (!c.pix || !is10bit(c.pix) || !isSet(c.r.profile)) return false
    const ok = { libx264: ['high10', 'high422', 'high444'], libx265: ['main10', 'main12'], hevc_nvenc: ['main10', 'rext'] }[c.vc]
    return !!ok && !ok.includes(c.r.profile) && { value: c.r.profile, pix: c.pix }
  }, 'The profile {value} has no room for the 10-bit pixel format {pix}.'),
  L2('profile_baseline_bframes', 'codec_profile_compat', 'warning', '-bf', (c) => ['baseline', 'constrained_baseline'].includes(c.r.profile) && c.bf > 0,
    'The baseline profile has no B-frames; -bf is ignored or refused.'),

  L2('vn_with_video_settings', 'disabled_codec', 'warning', '-c:v', (c) => c.disV && hasAny(c.r, ['targetBitrate', 'crfValue', 'preset', 'profile', 'gop', 'frameSize', 'fps', 'pixFmt', 'vfChain']),
    'Video is disabled (-vn), yet video settings are given; they have no effect.'),
  L2('an_with_audio_settings', 'disabled_codec', 'warning', '-c:a', (c) => c.disA && hasAny(c.r, ['audioBitrate', 'sampleRate', 'channels', 'channelLayout', 'dialnorm']),
    'Audio is disabled (-an), yet audio settings are given; they have no effect.'),

  L2('no_streams', 'no_media_streams', 'error', '-c:v', (c) => c.disV && c.disA && c.r.subtitleMode !== 'copy',
    'Video and audio are both disabled: the output would hold no stream.'),

  L2('image2_with_audio', 'image2_not_streaming', 'error', '-f', (c) => c.fmt === 'image2' && !c.disA,
    'image2 writes pictures only; disable the audio (-an).'),
  L2('image2_live', 'image2_not_streaming', 'info', '-f', (c) => c.fmt === 'image2',
    'image2 writes one file per picture; it is not a stream output.'),

  L2('s_and_scale', 's_and_vf_scale_conflict', 'warning', '-s', (c) => {
    if (c.r._sizeInChain || !c.size) return false
    const atom = (c.r.vfAtoms ?? []).find((a) => /scale/.test(a.name) && a.width !== undefined)
    return !!atom && !(String(atom.width) === String(c.size.w) && String(atom.height) === String(c.size.h)) && { value: `${atom.width}:${atom.height}`, size: `${c.size.w}x${c.size.h}` }
  }, '-s {size} and the scale filter ({value}) set different sizes; the scale filter runs first.'),

  L2('scale_noop', 'vf_scale_noop', 'info', '-filter:v', (c) => {
    const atom = (c.r.vfAtoms ?? []).find((a) => /scale/.test(a.name) && a.width !== undefined)
    if (!atom) return false
    const auto = ['-1', '-2']
    const same = c.size && !c.r._sizeInChain && String(atom.width) === String(c.size.w) && String(atom.height) === String(c.size.h)
    return (same || (auto.includes(String(atom.width)) && auto.includes(String(atom.height)))) && { value: `${atom.width}:${atom.height}` }
  }, 'The scale filter ({value}) does not change the size.'),

  L2('s_with_gpu_frames', 'prefer_vf_scale_with_hwaccel', 'warning', '-s', (c) => c.hwOut !== null && isSet(c.r.frameSize) && !c.r._sizeInChain,
    '-s scales in software, which cannot read frames kept on the GPU; use scale_cuda or scale_vaapi in the filter.'),

  // ---- Layer 3: broadcast practice ----
  L3('mpegts_without_audio', 'mpegts_no_audio', 'info', '-c:a', (c) => c.fmt === 'mpegts' && c.disA,
    'An MPEG-TS service without audio is treated as broken by some receivers.'),

  L3('cbr_x264_nal_hrd', 'cbr_integrity', 'warning', '-b:v', (c) => c.r.bitrateMode === 'cbr' && c.vc === 'libx264' && c.fmt === 'mpegts' && !/nal-hrd=cbr/.test(`${passthroughValue(c.r, '-x264opts') ?? ''}${passthroughValue(c.r, '-x264-params') ?? ''}`),
    'libx264 writes a strict constant bitrate into MPEG-TS only with nal-hrd=cbr (-x264-params nal-hrd=cbr).'),
  L3('cbr_muxrate', 'cbr_integrity', 'info', '-f', (c) => c.r.bitrateMode === 'cbr' && c.fmt === 'mpegts' && passthroughValue(c.r, '-muxrate') === undefined,
    'A constant-bitrate MPEG-TS usually sets -muxrate, so the multiplex is padded to a constant rate.'),

  L3('gop_not_aligned', 'gop_integrity', 'warning', '-g', (c) => c.encV && c.gop > 0 && c.fps > 0 && !nearWhole(c.gop / c.fps) && { value: c.r.gop, fps: +c.fps.toFixed(3) },
    'A GOP of {value} frames is not a whole number of seconds at {fps} frames per second.'),
  L3('gop_too_large', 'gop_integrity', 'warning', '-g', (c) => c.encV && c.gop > 0 && c.fps > 0 && c.gop > 10 * c.fps && { value: c.r.gop },
    'A GOP of {value} frames is longer than 10 seconds: viewers wait long for the picture after a switch.'),
  L3('keyint_min_above_gop', 'gop_integrity', 'warning', '-keyint_min', (c) => c.encV && c.gop > 0 && num(c.r.keyintMin) > c.gop && { value: c.r.keyintMin, gop: c.r.gop },
    'The minimum keyframe interval {value} is longer than the GOP {gop}.'),
  L3('gop_missing', 'gop_integrity', 'info', '-g', (c) => c.encV && c.liveOut && !isSet(c.r.gop),
    'No GOP (-g) is set: the keyframe interval of a live stream is left to the encoder.'),

  L3('stb_level_high', 'stb_compat', 'info', '-level:v', (c) => isH264(c.vc) && num(String(c.r.level ?? '').replace(/^(\d)(\d)$/, '$1.$2')) > 4.1 && { value: c.r.level },
    'Level {value} is above 4.1, the highest level many set-top boxes decode.'),
  L3('stb_10bit', 'stb_compat', 'warning', '-pix_fmt', (c) => c.encV && c.pix && is10bit(c.pix) && c.liveOut,
    '10-bit video is not decoded by most set-top boxes.'),
  L3('stb_bframes', 'stb_compat', 'info', '-bf', (c) => c.encV && c.bf > 3 && { value: c.r.bframes },
    '{value} B-frames add delay and exceed what older receivers expect (at most 3).'),
  L3('stb_hevc', 'stb_compat', 'info', '-c:v', (c) => isHevc(c.vc) && c.fmt === 'mpegts',
    'Older receivers decode only H.264 and MPEG-2; HEVC needs newer ones.'),

  L3('audio_rate_not_48k', 'audio_broadcast', 'warning', '-ar', (c) => c.encA && isSet(c.r.sampleRate) && num(c.r.sampleRate) !== 48000 && { value: c.r.sampleRate },
    'Broadcast audio runs at 48000 Hz; {value} Hz has to be resampled by receivers.'),

  L3('bitrate_too_low', 'bitrate_floor', 'warning', '-b:v', (c) => {
    if (!c.encV || !c.size || !Number.isFinite(c.br)) return false
    const floor = VIDEO_FLOORS[`${c.size.w}x${c.size.h}`]
    return floor !== undefined && c.br < floor && { value: c.r.targetBitrate, floor: fmtRate(floor), size: `${c.size.w}x${c.size.h}` }
  }, 'The bitrate {value} is below {floor}, the usual floor for {size}.'),

  L3('file_without_re', 'file_playout', 'warning', '-re', (c) => c.inType === 'file' && c.r.re !== true && c.liveOut,
    'A file read without -re is sent as fast as it can be read, not in real time.'),
  L3('file_without_loop', 'file_playout', 'info', '-stream_loop', (c) => c.inType === 'file' && c.liveOut && !isSet(c.r.streamLoop),
    'Without -stream_loop -1 the stream ends when the file ends.'),

  L3('loudnorm_missing', 'loudnorm', 'info', '-af', (c) => c.encA && !/loudnorm/.test(passthroughValue(c.r, '-af') ?? '') && !c.filters.includes('loudnorm') && c.liveOut,
    'No loudness normalisation (loudnorm) is applied to the audio.'),

  L3('live_without_discardcorrupt', 'fault_tolerance', 'info', '-fflags', (c) => ['udp', 'rtp', 'srt'].includes(c.inType) && !c.fflags.includes('+discardcorrupt'),
    '+discardcorrupt drops broken packets of a live input instead of passing them on.'),
  L3('live_without_genpts', 'fault_tolerance', 'info', '-fflags', (c) => ['udp', 'rtp'].includes(c.inType) && !c.fflags.includes('+genpts'),
    '+genpts fills in missing timestamps of a live input.'),
  L3('udp_without_timeout', 'fault_tolerance', 'warning', '-timeout', (c) => c.inType === 'udp' && !isSet(c.r.timeout),
    'Without -timeout a UDP input that stops sending keeps ffmpeg waiting instead of exiting, so the stream is never restarted.'),

  L3('wallclock_file', 'wallclock', 'warning', '-use_wallclock_as_timestamps', (c) => c.inType === 'file' && isSet(c.r.useWallclock) && String(c.r.useWallclock) !== '0',
    'Wall-clock timestamps on a file input replace the file\u2019s own timing.'),

  L3('max_delay_high', 'max_delay', 'warning', '-max_delay', (c) => num(c.r.maxDelay) > 1000000 && c.liveOut && { value: c.r.maxDelay },
    'A maximum delay of {value} µs holds packets for more than a second.'),

  L3('hls_gop_segment_mismatch', 'hls_gop_align', 'warning', '-hls_time', (c) => {
    if (c.fmt !== 'hls' || !(c.gop > 0) || !(c.fps > 0)) return false
    const seg = num(c.r.hlsTime ?? 4)
    const gopSeconds = c.gop / c.fps
    return seg > 0 && !nearWhole(seg / gopSeconds) && { value: seg, gop: +gopSeconds.toFixed(3) }
  }, 'A segment time of {value} s is not a whole number of GOPs ({gop} s each): segments get uneven lengths.'),

  L3('cbr_bufsize_ratio', 'cbr_bufsize', 'info', '-bufsize', (c) => {
    if (c.r.bitrateMode !== 'cbr' || !(c.br > 0) || !(c.buf > 0)) return false
    const ratio = c.buf / c.br
    return (ratio < 1.5 || ratio > 3) && { value: +ratio.toFixed(2) }
  }, 'The buffer is {value} times the bitrate; 1.5 to 3 times keeps a constant rate steady.'),

  L3('mpeg2_bitrate_high', 'mpeg2_limits', 'warning', '-b:v', (c) => c.vc === 'mpeg2video' && c.br > 15e6 && (!c.size || c.size.w * c.size.h <= 720 * 576) && { value: c.r.targetBitrate },
    'MPEG-2 at standard definition (main profile, main level) allows at most 15M; {value} is above it.'),
  L3('mpeg2_bframes', 'mpeg2_limits', 'warning', '-bf', (c) => c.vc === 'mpeg2video' && c.bf > 2 && { value: c.r.bframes },
    'MPEG-2 broadcast streams use at most 2 B-frames; {value} is more.'),

  L3('audio_bitrate_too_low', 'audio_bitrate_floor', 'warning', '-b:a', (c) => {
    const floors = AUDIO_FLOORS[c.ac]
    if (!floors || !Number.isFinite(c.abr)) return false
    const n = Number.isFinite(channelsOf(c.r)) ? channelsOf(c.r) : 2
    const floor = floors[n]
    return floor !== undefined && c.abr < floor && { value: c.r.audioBitrate, floor: fmtRate(floor), codec: c.ac, channels: n }
  }, 'The audio bitrate {value} is below {floor}, the usual floor for {codec} with {channels} channels.'),

  L3('forced_idr_software', 'forced_idr', 'warning', '-forced-idr', (c) => isSet(c.r.forcedIdr) && isSet(c.vc) && !isNvenc(c.vc) && c.vc !== 'libx265' && !isPlaceholder(c.vc) && { value: c.vc },
    '-forced-idr is an option of NVENC and libx265; {value} ignores it.'),

  L3('probe_low_live', 'probe_settings', 'warning', '-probesize', (c) => c.inType !== null && LIVE_INPUTS.includes(c.inType) && ((isSet(c.r.probeSize) && num(c.r.probeSize) < 1000000) || (isSet(c.r.analyzeDuration) && num(c.r.analyzeDuration) < 1000000)),
    'A short probe of a live input may miss streams that appear later (audio, subtitles).'),

  L3('hd_baseline', 'codec_profile_advisory', 'info', '-profile:v', (c) => isH264(c.vc) && ['baseline', 'constrained_baseline', 'main'].includes(c.r.profile) && c.size && c.size.h >= 720 && { value: c.r.profile },
    'The high profile compresses HD video better than {value}.'),

  L3('cbr_without_bufsize', 'cbr_maxrate', 'warning', '-bufsize', (c) => c.r.bitrateMode === 'cbr' && isSet(c.r.maxrate) && !isSet(c.r.bufsize),
    'A constant bitrate (-maxrate equal to -b:v) needs -bufsize to be held.'),

  L3('hls_list_short', 'hls_enc', 'warning', '-hls_list_size', (c) => c.fmt === 'hls' && num(c.r.hlsListSize) > 0 && num(c.r.hlsListSize) < 3 && { value: c.r.hlsListSize },
    'A playlist of {value} segments gives players no room to buffer; use at least 3.'),
  L3('hls_no_independent', 'hls_enc', 'info', '-hls_flags', (c) => c.fmt === 'hls' && !/independent_segments/.test(c.r.hlsFlags ?? ''),
    'independent_segments tells players that each segment starts with a keyframe.'),
]
