// The ffmpeg vocabulary shared by the command builder and the validator: the
// flags the builder knows with their arity and side of the input, the value
// lists of the form, and the flag-to-field table that marks form fields.

// Every flag the builder and the validator know: [flag, takes a value,
// side]. The side is "in" for options that belong before the first input,
// "out" for options of the output and "any" for those that may stand on
// either side.
const FLAG_TABLE = [
  // general
  ['-y', false, 'any'],
  ['-hide_banner', false, 'any'],
  ['-nostdin', false, 'any'],
  ['-loglevel', true, 'any'],
  ['-v', true, 'any'],
  // input
  ['-i', true, 'any'],
  ['-re', false, 'in'],
  ['-stream_loop', true, 'in'],
  ['-fflags', true, 'any'],
  ['-use_wallclock_as_timestamps', true, 'in'],
  ['-max_delay', true, 'any'],
  ['-timeout', true, 'in'],
  ['-thread_queue_size', true, 'in'],
  ['-analyzeduration', true, 'in'],
  ['-probesize', true, 'in'],
  ['-copyts', false, 'any'],
  ['-reconnect', true, 'in'],
  ['-reconnect_streamed', true, 'in'],
  ['-listen', true, 'in'],
  ['-hwaccel', true, 'in'],
  ['-hwaccel_output_format', true, 'in'],
  ['-hwaccel_device', true, 'in'],
  ['-deint', true, 'in'],
  ['-gpu', true, 'any'],
  // video
  ['-c', true, 'any'],
  ['-c:v', true, 'any'],
  ['-vn', false, 'out'],
  ['-s', true, 'out'],
  ['-r', true, 'out'],
  ['-g', true, 'out'],
  ['-keyint_min', true, 'out'],
  ['-forced-idr', true, 'out'],
  ['-pix_fmt', true, 'out'],
  ['-level', true, 'out'],
  ['-level:v', true, 'out'],
  ['-bsf:v', true, 'out'],
  ['-vf', true, 'out'],
  ['-filter:v', true, 'out'],
  ['-filter_complex', true, 'out'],
  ['-field_order', true, 'out'],
  ['-color_primaries', true, 'out'],
  ['-color_trc', true, 'out'],
  ['-colorspace', true, 'out'],
  ['-color_range', true, 'out'],
  ['-sc_threshold', true, 'out'],
  ['-bf', true, 'out'],
  ['-refs', true, 'out'],
  ['-aspect', true, 'out'],
  ['-fps_mode', true, 'out'],
  ['-map', true, 'out'],
  ['-vframes', true, 'out'],
  ['-x264opts', true, 'out'],
  ['-x265-params', true, 'out'],
  // encoder
  ['-b:v', true, 'out'],
  ['-crf', true, 'out'],
  ['-maxrate', true, 'out'],
  ['-bufsize', true, 'out'],
  ['-preset', true, 'out'],
  ['-tune', true, 'out'],
  ['-profile:v', true, 'out'],
  ['-tier', true, 'out'],
  ['-rc-lookahead', true, 'out'],
  // output
  ['-f', true, 'any'],
  ['-hls_time', true, 'out'],
  ['-hls_list_size', true, 'out'],
  ['-hls_flags', true, 'out'],
  ['-hls_segment_type', true, 'out'],
  ['-hls_segment_filename', true, 'out'],
  ['-avoid_negative_ts', true, 'out'],
  ['-mpegts_service_id', true, 'out'],
  ['-mpegts_pmt_start_pid', true, 'out'],
  ['-mpegts_start_pid', true, 'out'],
  ['-mpegts_flags', true, 'out'],
  ['-pcr_period', true, 'out'],
  ['-max_muxing_queue_size', true, 'out'],
  // audio
  ['-c:a', true, 'any'],
  ['-an', false, 'out'],
  ['-ar', true, 'out'],
  ['-ac', true, 'out'],
  ['-channel_layout', true, 'out'],
  ['-b:a', true, 'out'],
  ['-dialnorm', true, 'out'],
  ['-bsf:a', true, 'out'],
  ['-af', true, 'out'],
  // subtitles
  ['-c:s', true, 'out'],
  ['-sn', false, 'out'],
]

export const KNOWN_FLAGS = new Map(FLAG_TABLE.map(([flag, value, side]) => [flag, { value, side }]))

export function isKnownFlag(flag) {
  return KNOWN_FLAGS.has(flag)
}

export function takesValue(flag) {
  return KNOWN_FLAGS.get(flag)?.value === true
}

// A token is a flag when it is a dash followed by a letter or an
// underscore: "-" alone is a pipe and "-1" a number.
export function isFlag(token) {
  return typeof token === 'string' && /^-[A-Za-z_]/.test(token)
}

// A stream-indexed flag: a dash, a name, a colon, v, a or s, a colon and a
// stream number ("-b:v:0", "-c:a:1", "-profile:v:0").
export const STREAM_INDEXED = /^-([A-Za-z_][\w-]*):([vas]):(\d+)$/

// A value that is exactly one placeholder, such as "${i}".
export function isPlaceholder(value) {
  return typeof value === 'string' && /^\$\{[A-Za-z0-9_]+\}$/.test(value)
}

export const DEFAULT_INPUT = '${i}'
export const DEFAULT_OUTPUT = '${o}'

// Value lists of the form and of the validator's field checks.
export const INPUT_TYPES = ['udp', 'rtp', 'rtmp', 'http', 'file', 'srt', 'capture', 'pipe']
export const FORM_INPUT_TYPES = ['udp', 'rtp', 'rtmp', 'http', 'file', 'srt']
export const VIDEO_CODECS = ['disabled', 'copy', 'libx264', 'libx265', 'mpeg2video', 'mpeg4', 'h264_nvenc', 'hevc_nvenc', 'h264_vaapi']
export const INPUT_DECODERS = ['h264_cuvid', 'hevc_cuvid', 'mpeg2_cuvid', 'mpeg4_cuvid', 'h264_qsv', 'hevc_qsv']
export const HWACCELS = ['none', 'cuda', 'vaapi', 'qsv']
export const HWACCEL_OUTPUT_FORMATS = ['cuda', 'vaapi', 'qsv', 'd3d11va', 'opencl', 'vulkan']
export const AUDIO_CODECS = ['disabled', 'copy', 'aac', 'libmp3lame', 'mp2', 'libtwolame', 'ac3', 'eac3', 'libopus']
export const SAMPLE_RATES = ['original', '44100', '48000', '96000']
export const CHANNEL_CHOICES = ['original', '1', '2', '6']
export const OUTPUT_FORMATS = ['mpegts', 'flv', 'hls', 'mp4', 'matroska', 'tee', 'image2', 'null']
export const HLS_SEGMENT_TYPES = ['mpegts', 'fmp4']
export const INPUT_FFLAGS = ['+genpts', '+igndts', '+discardcorrupt', '+nobuffer', '+fastseek']
export const DEINTERLACE_FILTERS = ['yadif', 'yadif_cuda', 'bwdif', 'bwdif_cuda']
export const NVDEC_DEINT_MODES = ['weave', 'bob', 'adaptive']
export const SOFTWARE_PRESETS = ['ultrafast', 'superfast', 'veryfast', 'faster', 'fast', 'medium', 'slow', 'slower', 'veryslow']
export const NVENC_PRESETS = ['p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'hp', 'hq', 'bd', 'll', 'llhq', 'llhp', 'lossless', 'losslesshp']
export const VIDEO_PROFILES = {
  libx264: ['baseline', 'main', 'high', 'high10', 'high422', 'high444'],
  libx265: ['main', 'main10', 'main12', 'mainstillpicture'],
  h264_nvenc: ['baseline', 'main', 'high', 'high444p'],
  hevc_nvenc: ['main', 'main10', 'rext'],
  h264_vaapi: ['constrained_baseline', 'main', 'high'],
}
export const FRAME_SIZE_PRESETS = ['3840x2160', '2560x1440', '1920x1080', '1280x720', '1024x576', '854x480', '720x576', '720x480', '640x360', '426x240']
export const FPS_PRESETS = ['25', '29.97', '30', '50', '59.94', '60']
export const PIX_FMTS = ['yuv420p', 'yuv422p', 'yuv444p', 'yuv420p10le', 'yuv422p10le', 'yuv444p10le', 'nv12', 'p010le', 'yuvj420p', 'cuda', 'vaapi']
export const FIELD_ORDERS = ['progressive', 'tt', 'bb', 'tb', 'bt']
export const COLOR_PRIMARIES = ['bt709', 'bt470m', 'bt470bg', 'smpte170m', 'smpte240m', 'film', 'bt2020', 'smpte428', 'smpte431', 'smpte432', 'jedec-p22']
export const COLOR_TRCS = [
  'bt709', 'gamma22', 'gamma28', 'smpte170m', 'smpte240m', 'linear', 'log', 'log_sqrt', 'iec61966-2-4', 'bt1361e',
  'iec61966-2-1', 'bt2020-10', 'bt2020-12', 'smpte2084', 'smpte428', 'arib-std-b67',
]
export const COLORSPACES = [
  'rgb', 'bt709', 'fcc', 'bt470bg', 'smpte170m', 'smpte240m', 'ycgco', 'bt2020nc', 'bt2020c', 'smpte2085',
  'chroma-derived-nc', 'chroma-derived-c', 'ictcp',
]
export const FPS_MODES = ['passthrough', 'cfr', 'vfr', 'drop', 'auto']
export const LEVELS = ['1', '1b', '1.1', '1.2', '1.3', '2', '2.1', '2.2', '3', '3.1', '3.2', '4', '4.1', '4.2', '5', '5.1', '5.2', '6', '6.1', '6.2']
export const TUNES = ['film', 'animation', 'grain', 'stillimage', 'fastdecode', 'zerolatency', 'psnr', 'ssim', 'hq', 'll', 'ull', 'lossless']
export const TIERS = ['main', 'high']
export const VIDEO_BSFS = ['h264_mp4toannexb', 'hevc_mp4toannexb', 'h264_metadata', 'hevc_metadata', 'dump_extra', 'extract_extradata', 'remove_extra', 'null']
export const AUDIO_BSFS = ['aac_adtstoasc', 'null']
export const CHANNEL_LAYOUTS = ['mono', 'stereo', '2.1', '3.0', '4.0', 'quad', '5.0', '5.1', '5.1(side)', '6.1', '7.1']
export const HLS_FLAGS = [
  'delete_segments', 'append_list', 'omit_endlist', 'program_date_time', 'independent_segments', 'split_by_time',
  'temp_file', 'round_durations', 'discont_start', 'periodic_rekey', 'second_level_segment_index',
]
export const MPEGTS_FLAGS = ['+resend_headers', '+latm', '+pat_pmt_at_frames', '+system_b', '+initial_discontinuity', '+nit', '+omit_rai']
export const AVOID_NEGATIVE_TS = ['auto', 'make_zero', 'make_non_negative', 'disabled']
export const SUBTITLE_MODES = ['copy', 'disable']

// The container that each output extension names.
export const EXTENSION_FORMATS = { '.ts': 'mpegts', '.mp4': 'mp4', '.flv': 'flv', '.m3u8': 'hls', '.mkv': 'matroska' }

// Named frame sizes that "-s" accepts, as width x height.
export const FRAME_SIZE_NAMES = {
  ntsc: '720x480', pal: '720x576', qntsc: '352x240', qpal: '352x288', sntsc: '640x480', spal: '768x576',
  film: '352x240', 'ntsc-film': '352x240', sqcif: '128x96', qcif: '176x144', cif: '352x288', '4cif': '704x576',
  '16cif': '1408x1152', qqvga: '160x120', qvga: '320x240', vga: '640x480', svga: '800x600', xga: '1024x768',
  uxga: '1600x1200', qxga: '2048x1536', sxga: '1280x1024', qsxga: '2560x2048', hsxga: '5120x4096', wvga: '852x480',
  wxga: '1366x768', wsxga: '1600x1024', wuxga: '1920x1200', woxga: '2560x1600', wqsxga: '3200x2048',
  wquxga: '3840x2400', whsxga: '6400x4096', whuxga: '7680x4800', cga: '320x200', ega: '640x350', hd480: '852x480',
  hd720: '1280x720', hd1080: '1920x1080', '2k': '2048x1080', '2kflat': '1998x1080', '2kscope': '2048x858',
  '4k': '4096x2160', '4kflat': '3996x2160', '4kscope': '4096x1716', nhd: '640x360', hqvga: '240x160',
  wqvga: '400x240', fwqvga: '432x240', hvga: '480x320', qhd: '960x540', '2kdci': '2048x1080', '4kdci': '4096x2160',
  uhd2160: '3840x2160', uhd4320: '7680x4320',
}

// Video and audio codec families.
export const NVENC_CODECS = ['h264_nvenc', 'hevc_nvenc', 'av1_nvenc']
export const VAAPI_CODECS = ['h264_vaapi', 'hevc_vaapi']
export const QSV_CODECS = ['h264_qsv', 'hevc_qsv']
export const SOFTWARE_CODECS = ['libx264', 'libx265']
export const H264_CODECS = ['libx264', 'h264_nvenc', 'h264_vaapi', 'h264_qsv']
export const HEVC_CODECS = ['libx265', 'hevc_nvenc', 'hevc_vaapi', 'hevc_qsv']

// Form field of each flag, for marking the field a finding concerns. A form
// field's element id is FIELD_ID_PREFIX followed by the field name.
export const FIELD_ID_PREFIX = 'profile-validation-field-'
export const FLAG_FIELDS = {
  '-c:v': 'videoCodec',
  '-hwaccel': 'hwaccel',
  '-hwaccel_output_format': 'hwaccelOutputFormat',
  '-gpu': 'gpuIndex',
  '-b:v': 'targetBitrate',
  '-b:v/-crf': 'targetBitrate',
  '-crf': 'crfValue',
  '-maxrate': 'maxrate',
  '-bufsize': 'bufsize',
  '-preset': 'preset',
  '-profile:v': 'profile',
  '-s': 'frameSize',
  '-r': 'fps',
  '-g': 'gop',
  '-keyint_min': 'keyintMin',
  '-pix_fmt': 'pixFmt',
  '-level': 'level',
  '-level:v': 'level',
  '-bsf:v': 'bsfVideo',
  '-field_order': 'fieldOrder',
  '-color_primaries': 'colorPrimaries',
  '-color_trc': 'colorTrc',
  '-colorspace': 'colorspace',
  '-filter:v': 'deinterlaceFilter',
  '-filter_complex': 'deinterlaceFilter',
  '-deint': 'nvdecDeint',
  '-c:a': 'audioCodec',
  '-ar': 'sampleRate',
  '-ac': 'channels',
  '-b:a': 'audioBitrate',
  '-dialnorm': 'dialnorm',
  '-bsf:a': 'bsfAudio',
  '-f': 'outputFormat',
  '-timeout': 'timeout',
  '-reconnect': 'reconnect',
  '-re': 're',
}

export function fieldOfFlag(flag) {
  return flag ? FLAG_FIELDS[flag] ?? null : null
}
