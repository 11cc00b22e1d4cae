import { test } from 'node:test'
import assert from 'node:assert/strict'
import { FIELD_CHECKS, MESSAGE_TABLES, RULES, commandPart, findingText, validate } from '../../src/lib/fflint/index.js'
import { context } from '../../src/lib/fflint/rules.js'
import { parse } from '../../src/lib/ffcommand/parse.js'

const ids = (findings) => findings.map((f) => f.id)
const byLayer = (findings, layer) => findings.filter((f) => f.layer === layer)

test('the examples of the validator', () => {
  // An empty or blank command: exactly one error.
  for (const cmd of ['', '   ', '\n\t', '// only a comment\n']) {
    const found = validate(cmd)
    assert.deepEqual(found.map((f) => [f.id, f.severity]), [['raw_empty', 'error']], JSON.stringify(cmd))
  }

  // A maximum rate below the bitrate, and no buffer warning beside it.
  const rate = validate('ffmpeg -i ${i} -c:v libx264 -b:v 4M -maxrate 2M ${o}')
  const math = rate.filter((f) => f.group === 'bitrate_math')
  assert.deepEqual(ids(math), ['maxrate_lt_bitrate'])
  assert.equal(math[0].severity, 'error')
  assert.equal(math[0].flag, '-maxrate')
  assert.equal(math[0].message, 'The maximum rate 2M is below the target bitrate 4M.')
  assert.deepEqual(rate.filter((f) => /bufsize/.test(f.id)), [])

  // ".m3u8" without "-f" reads as HLS (HLS rules apply); with "-f mpegts"
  // the raw layer warns about the extension.
  const hls = validate('ffmpeg -i ${i} -c:v libx264 -crf 22 -g 50 -r 25 -hls_time 3 out.m3u8')
  assert.ok(ids(hls).includes('hls_gop_segment_mismatch'), ids(hls).join())
  assert.ok(!ids(hls).includes('raw_extension_mismatch'))
  const ts = validate('ffmpeg -i ${i} -f mpegts out.m3u8')
  const ext = ts.find((f) => f.id === 'raw_extension_mismatch')
  assert.ok(ext)
  assert.equal(ext.severity, 'warning')
  assert.equal(ext.message, 'The output ends in .m3u8, which does not fit the format mpegts.')

  // A value that is exactly one placeholder is never checked; text that is
  // not a number is.
  const placeholders = validate('ffmpeg -i ${i} -c:v ${codec} -g ${gop} -b:v ${rate} -preset ${p} -pix_fmt ${pix} ${o}')
  assert.deepEqual(byLayer(placeholders, 1), [])
  const bad = byLayer(validate('ffmpeg -i ${i} -c:v libx264 -g many -b:v lots -preset quick ${o}'), 1)
  assert.deepEqual(bad.map((f) => [f.group, f.id]), [
    ['gop', 'field_not_integer'],
    ['targetBitrate', 'field_bad_bitrate'],
    ['l1_preset', 'field_not_in_list'],
  ])
  assert.equal(bad[0].message, 'GOP: "many" is not a whole number (1…2147483647).')

  // keyintMin: a whole number from 1, above 600 unusual.
  const keyint = (v) => byLayer(validate(`ffmpeg -i \${i} -c:v libx264 -keyint_min ${v} \${o}`), 1).map((f) => [f.id, f.severity])
  assert.deepEqual(keyint('25'), [])
  assert.deepEqual(keyint('601'), [['field_above_usual', 'warning']])
  assert.deepEqual(keyint('0'), [['field_out_of_range', 'error']])
  assert.deepEqual(keyint('2.5'), [['field_not_integer', 'error']])
})

test('layer 3 is left out without broadcast rules', () => {
  const cmd = 'ffmpeg -i udp://239.0.0.1:1234 -c:v libx264 -b:v 300k -s 1280x720 -g 1000 -r 25 -c:a aac -b:a 32k out.ts'
  const all = validate(cmd)
  assert.ok(byLayer(all, 3).length >= 4, ids(all).join())
  const core = validate(cmd, { broadcastRules: false })
  assert.deepEqual(byLayer(core, 3), [])
  assert.deepEqual(ids(core), ids(all.filter((f) => f.layer !== 3)))
})

test('one finding per group: the most severe, else the first', () => {
  const rule = (id, severity, group = 'g') => ({ id, group, layer: 2, severity, check: () => true, message: `${id} text` })
  const cmd = 'ffmpeg -i ${i} -c:v copy ${o}'
  const cases = [
    { rules: [rule('w1', 'warning'), rule('e1', 'error'), rule('e2', 'error')], want: ['e1'] },
    { rules: [rule('n1', 'info'), rule('w1', 'warning'), rule('w2', 'warning')], want: ['w1'] },
    { rules: [rule('n1', 'info'), rule('n2', 'info', 'h')], want: ['n1', 'n2'] },
  ]
  for (const c of cases) {
    const found = validate(cmd, { customRules: c.rules }).filter((f) => f.group === 'g' || f.group === 'h')
    assert.deepEqual(ids(found), c.want)
  }
  // Raw findings are not grouped and come first.
  const raw = validate('ffmpeg -i ${i} -vn -c:v libx264 -an -c:a aac -foo -bar')
  assert.deepEqual(ids(raw).slice(0, 4), ['raw_no_output', 'raw_vn_with_cv', 'raw_an_with_ca', 'raw_unknown_flags'])
})

test('the raw layer', () => {
  const cases = [
    { cmd: 'ffmpeg -i ${i} c:v libx264 ${o}', id: 'raw_missing_dash', flag: '-c:v' },
    { cmd: 'ffmpeg -i ${i} -preset fast -preset fast ${o}', id: 'raw_duplicate_same', severity: 'info' },
    { cmd: 'ffmpeg -i ${i} -preset fast -preset slow ${o}', id: 'raw_duplicate_different', severity: 'warning' },
    { cmd: 'ffmpeg -b:v 4M -i ${i} ${o}', id: 'raw_output_flag_before_input', flag: '-b:v' },
    { cmd: 'ffmpeg -i ${i} -stream_loop -1 ${o}', id: 'raw_input_flag_after_input', flag: '-stream_loop' },
    { cmd: 'ffmpeg -i ${i} ${o} -c:v libx264', id: 'raw_flag_after_output', severity: 'error' },
    { cmd: 'ffmpeg -i ${i} ${o} -g', id: 'raw_missing_value_end', severity: 'error' },
    { cmd: 'ffmpeg -i ${i} -b:v -maxrate 2M ${o}', id: 'raw_missing_value_flag', flag: '-b:v' },
    { cmd: 'ffmpeg -c:v libx264 out.ts', id: 'raw_no_input' },
    { cmd: 'ffmpeg -i ${i} -c:v libx264', id: 'raw_no_output' },
    { cmd: 'ffmpeg -i ${i} -f flv out.ts', id: 'raw_extension_mismatch' },
    { cmd: 'ffmpeg -i ${i} -vn -c:v copy ${o}', id: 'raw_vn_with_cv' },
    { cmd: 'ffmpeg -i ${i} -an -c:a aac ${o}', id: 'raw_an_with_ca' },
    { cmd: 'ffmpeg -i ${i} -crf 20 -b:v 2M ${o}', id: 'raw_crf_with_bv', flag: '-b:v/-crf' },
    { cmd: 'ffmpeg -i a.ts -i b.ts out.ts', id: 'raw_inputs_without_map' },
    { cmd: 'ffmpeg -i pipe:0 ${o}', id: 'raw_pipe_input', severity: 'info' },
    { cmd: 'ffmpeg -i ${i} -f mpegts -', id: 'raw_pipe_output', severity: 'info' },
    { cmd: 'ffmpeg -i ${i} -foo 1 -bar ${o}', id: 'raw_unknown_flags', message: 'Options that are not checked: -foo, -bar.' },
  ]
  for (const c of cases) {
    const found = validate(c.cmd).filter((f) => f.id.startsWith('raw_'))
    const f = found.find((x) => x.id === c.id)
    assert.ok(f, `${c.cmd}: ${c.id} in ${ids(found)}`)
    if (c.flag) assert.equal(f.flag, c.flag, c.cmd)
    if (c.severity) assert.equal(f.severity, c.severity, c.cmd)
    if (c.message) assert.equal(f.message, c.message, c.cmd)
    assert.equal(f.group, undefined, 'raw findings have no group')
  }

  // Clean commands give no raw finding: input options between two inputs,
  // an input format before the input, repeats for different files, a
  // placeholder at the end.
  const clean = [
    'ffmpeg -re -i ${i} -c:v libx264 -b:v 2M ${o}',
    'ffmpeg -i ${i} -re -i logo.png -map 0:v -map 1:v ${o}',
    'ffmpeg -f lavfi -i testsrc -f mpegts ${o}',
    'ffmpeg -i ${i} -c:v libx264 -b:v 4M -f mpegts ${o1} -c:v libx264 -b:v 1M -f mpegts ${o2}',
    'ffmpeg -i ${i} -c:v:0 libx264 -b:v:0 2M ${o}',
  ]
  for (const cmd of clean) assert.deepEqual(ids(validate(cmd).filter((f) => f.id.startsWith('raw_'))), [], cmd)
})

test('rules of layers 2 and 3 with the numbers they use', () => {
  const has = (cmd, id) => ids(validate(cmd)).includes(id)
  const cases = [
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -level 3.1 -s 1920x1080 ${o}', id: 'h264_level_exceeded', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -level 4.0 -s 1920x1080 -r 30 ${o}', id: 'h264_level_exceeded', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v h264_nvenc -level 4.0 -s 1920x1080 -r 50 ${o}', id: 'h264_level_exceeded', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -level 4.1 -s 1920x1080 -r 50 ${o}', id: 'h264_level_exceeded', want: false },
    { cmd: 'ffmpeg -hwaccel vaapi -i ${i} -c:v h264_nvenc ${o}', id: 'nvenc_no_hwaccel', want: true },
    { cmd: 'ffmpeg -hwaccel cuda -i ${i} -c:v h264_nvenc ${o}', id: 'nvenc_no_hwaccel', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v copy -vf yadif ${o}', id: 'copy_deinterlace', want: true },
    { cmd: 'ffmpeg -timeout 500000 -i ${i} ${o}', id: 'timeout_too_low', want: true },
    { cmd: 'ffmpeg -timeout 5000000 -i ${i} ${o}', id: 'timeout_too_low', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -g 30 -r 25 ${o}', id: 'gop_not_aligned', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -g 50 -r 25 ${o}', id: 'gop_not_aligned', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -g 60 -r 29.97 ${o}', id: 'gop_not_aligned', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -g 300 -r 25 ${o}', id: 'gop_too_large', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -g 50 -r 25 -f hls -hls_time 3 out.m3u8', id: 'hls_gop_segment_mismatch', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -g 50 -r 25 -f hls -hls_time 4 out.m3u8', id: 'hls_gop_segment_mismatch', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -b:v 2M -maxrate 2M -bufsize 8M ${o}', id: 'cbr_bufsize_ratio', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -b:v 2M -maxrate 2M -bufsize 4M ${o}', id: 'cbr_bufsize_ratio', want: false },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -s 1280x720 -b:v 1M ${o}', id: 'bitrate_too_low', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -s 1280x720 -b:v 1.5M ${o}', id: 'bitrate_too_low', want: false },
    { cmd: 'ffmpeg -i ${i} -c:a aac -b:a 64k ${o}', id: 'audio_bitrate_too_low', want: true },
    { cmd: 'ffmpeg -i ${i} -c:a aac -ac 1 -b:a 64k ${o}', id: 'audio_bitrate_too_low', want: false },
    { cmd: 'ffmpeg -i ${i} -c:a ac3 -ac 6 -b:a 320k ${o}', id: 'audio_bitrate_too_low', want: true },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -b:v 4M -bufsize 2M ${o}', id: 'bufsize_too_small', want: true },
  ]
  for (const c of cases) assert.equal(has(c.cmd, c.id), c.want, `${c.cmd}: ${c.id}`)
})

// For every rule, a command that it reports on (the rest of the command
// is the input ${i} and the output ${o} unless it names its own).
const RULE_EXAMPLES = {
  copy_deinterlace: '-c:v copy -vf yadif',
  copy_video_filter_chain: '-c:v copy -vf scale=640:360',
  copy_video_size: '-c:v copy -s 1280x720',
  copy_video_fps: '-c:v copy -r 25',
  copy_pixfmt: '-c:v copy -pix_fmt yuv420p',
  copy_audio_samplerate: '-c:a copy -ar 48000',
  copy_audio_channels: '-c:a copy -ac 2',
  copy_audio_af: '-c:a copy -af volume=2',
  nvenc_no_hwaccel: ['-hwaccel vaapi', '-c:v h264_nvenc'],
  vaapi_codec_hwaccel: ['-hwaccel cuda', '-c:v h264_vaapi'],
  qsv_codec_hwaccel: ['-hwaccel cuda', '-c:v h264_qsv'],
  cuvid_without_cuda: ['-hwaccel vaapi -c:v h264_cuvid', ''],
  preset_without_encoder: '-preset fast',
  software_nvenc_preset: '-c:v libx264 -preset p4',
  nvenc_software_preset: '-c:v h264_nvenc -preset ultrafast',
  vaapi_preset: '-c:v h264_vaapi -preset fast',
  nvenc_pixfmt: '-c:v h264_nvenc -pix_fmt yuv422p',
  mpeg2_pixfmt: '-c:v mpeg2video -pix_fmt yuv444p',
  h264_nvenc_10bit: '-c:v h264_nvenc -pix_fmt p010le',
  vaapi_pixfmt: '-c:v h264_vaapi -pix_fmt yuv420p',
  crf_with_bitrate: '-crf 20 -b:v 2M',
  crf_hardware: '-c:v h264_nvenc -crf 20',
  crf_mpeg: '-c:v mpeg2video -crf 20',
  crf_maxrate_no_bufsize: '-c:v libx264 -crf 20 -maxrate 4M',
  vbr_no_bufsize: '-b:v 2M -maxrate 4M',
  maxrate_without_target: '-maxrate 4M',
  hdr_trc_8bit: '-c:v libx265 -pix_fmt yuv420p -color_trc smpte2084',
  hdr_primaries: '-color_trc smpte2084 -color_primaries bt709',
  hdr_h264: '-c:v libx264 -color_trc arib-std-b67',
  deint_field_order: '-vf yadif -field_order tt',
  sw_deint_gpu_frames: ['-hwaccel cuda -hwaccel_output_format cuda', '-vf yadif'],
  deint_without_cuvid: ['-deint adaptive', ''],
  double_deinterlace: ['-c:v h264_cuvid -deint adaptive', '-c:v h264_nvenc -vf yadif_cuda'],
  deint_bob_rate: ['-c:v h264_cuvid -deint bob', ''],
  pid_overlap: '-mpegts_pmt_start_pid 256 -mpegts_start_pid 256',
  pid_dvb_reserved: '-mpegts_start_pid 0x11',
  hls_options_not_hls: '-f flv -hls_time 4',
  mpegts_options_not_mpegts: '-f flv -mpegts_service_id 2',
  flv_video_codec: '-c:v libx265 -f flv',
  flv_audio_codec: '-c:a ac3 -f flv',
  hls_video_codec: ['', '-c:v mpeg2video', 'out.m3u8'],
  mpegts_opus: '-c:a libopus -f mpegts',
  copyts_hls: ['-copyts', '', 'out.m3u8'],
  wallclock_copyts: ['-use_wallclock_as_timestamps 1 -copyts', ''],
  reconnect_not_http: ['-reconnect 1', '', '${o}', 'udp://239.0.0.1:1234'],
  reconnect_streamed_alone: ['-reconnect_streamed 1', '', '${o}', 'http://h/a.ts'],
  timeout_too_low: ['-timeout 1000', ''],
  dialnorm_not_ac3: '-c:a aac -dialnorm -20',
  hls_hevc_ts: ['', '-c:v libx265', 'out.m3u8'],
  hls_hevc_tag: ['', '-c:v libx265 -hls_segment_type fmp4', 'out.m3u8'],
  adtstoasc_not_aac: '-c:a mp2 -bsf:a aac_adtstoasc',
  adtstoasc_mpegts: '-c:a copy -bsf:a aac_adtstoasc -f mpegts',
  h264_bsf_on_hevc: '-c:v libx265 -bsf:v h264_mp4toannexb',
  hevc_bsf_on_h264: '-c:v libx264 -bsf:v hevc_mp4toannexb',
  annexb_for_mp4: ['', '-c:v copy -bsf:v h264_mp4toannexb', 'out.mp4'],
  bufsize_without_rate: '-bufsize 2M',
  encoder_default_rate: '-c:v libx264',
  audio_encoder_default_rate: '-c:a aac',
  maxrate_lt_bitrate: '-b:v 4M -maxrate 2M',
  bufsize_too_small: '-b:v 4M -bufsize 2M',
  audio_above_video: '-b:v 100k -b:a 192k',
  copy_preset: '-c:v copy -preset fast',
  copy_bframes: '-c:v copy -bf 2',
  copy_refs: '-c:v copy -refs 3',
  copy_color: '-c:v copy -colorspace bt709',
  copy_profile: '-c:v copy -profile:v main',
  copy_level: '-c:v copy -level 4.1',
  copy_gop: '-c:v copy -g 50',
  copy_audio_bitrate: '-c:a copy -b:a 128k',
  layout_channels_mismatch: '-c:a aac -ac 2 -channel_layout 5.1',
  channels_codec_limit: '-c:a mp2 -ac 6',
  nobuffer_file: ['-fflags +nobuffer', '', '${o}', '/media/a.ts'],
  hwaccel_output_without_hwaccel: ['-hwaccel_output_format cuda', ''],
  hwaccel_output_mismatch: ['-hwaccel cuda -hwaccel_output_format vaapi', ''],
  gpu_frames_software_encoder: ['-hwaccel cuda -hwaccel_output_format cuda', '-c:v libx264'],
  hwaccel_frames_download: ['-hwaccel cuda', ''],
  gpu_without_nvidia: ['-gpu 0', '-c:v libx264'],
  listen_wrong_input: ['-listen 1', '', '${o}', 'udp://239.0.0.1:1234'],
  listen_with_reconnect: ['-listen 1 -reconnect 1', '', '${o}', 'rtmp://0.0.0.0/live'],
  cuda_filter_without_cuda: '-vf scale_cuda=1280:720',
  cuda_filter_without_output_format: ['-hwaccel cuda', '-vf scale_cuda=1280:720'],
  vaapi_filter_without_vaapi: '-vf scale_vaapi=1280:720',
  h264_level_exceeded: '-c:v libx264 -level 3.1 -s 1920x1080',
  profile_not_for_codec: '-c:v libx264 -profile:v main10',
  profile_10bit_mismatch: '-c:v libx264 -pix_fmt yuv420p10le -profile:v high',
  profile_baseline_bframes: '-profile:v baseline -bf 2',
  vn_with_video_settings: '-vn -b:v 2M',
  an_with_audio_settings: '-an -b:a 128k',
  no_streams: '-vn -an',
  image2_with_audio: ['', '-f image2', 'out%03d.png'],
  image2_live: ['', '-an -f image2', 'out.png'],
  s_and_scale: '-c:v libx264 -s 1280x720 -vf scale=640:360',
  scale_noop: '-vf scale=-1:-1',
  s_with_gpu_frames: ['-hwaccel cuda -hwaccel_output_format cuda', '-s 1280x720'],
  mpegts_without_audio: '-an -f mpegts',
  cbr_x264_nal_hrd: '-c:v libx264 -b:v 2M -f mpegts',
  cbr_muxrate: '-b:v 2M -f mpegts',
  gop_not_aligned: '-c:v libx264 -g 30 -r 25',
  gop_too_large: '-c:v libx264 -g 300 -r 25',
  keyint_min_above_gop: '-c:v libx264 -g 25 -keyint_min 50',
  gop_missing: '-c:v libx264',
  stb_level_high: '-c:v libx264 -level 5.1',
  stb_10bit: '-c:v libx265 -pix_fmt yuv420p10le',
  stb_bframes: '-c:v libx264 -bf 5',
  stb_hevc: '-c:v libx265 -f mpegts',
  audio_rate_not_48k: '-c:a aac -ar 44100',
  bitrate_too_low: '-c:v libx264 -s 1280x720 -b:v 1M',
  file_without_re: ['', '', '${o}', '/media/a.ts'],
  file_without_loop: ['', '', '${o}', '/media/a.ts'],
  loudnorm_missing: '-c:a aac',
  live_without_discardcorrupt: ['', '', '${o}', 'udp://239.0.0.1:1234'],
  live_without_genpts: ['', '', '${o}', 'udp://239.0.0.1:1234'],
  udp_without_timeout: ['', '', '${o}', 'udp://239.0.0.1:1234'],
  wallclock_file: ['-use_wallclock_as_timestamps 1', '', '${o}', '/media/a.ts'],
  max_delay_high: '-max_delay 5000000',
  hls_gop_segment_mismatch: ['', '-c:v libx264 -g 50 -r 25 -hls_time 3', 'out.m3u8'],
  cbr_bufsize_ratio: '-b:v 2M -maxrate 2M -bufsize 8M',
  mpeg2_bitrate_high: '-c:v mpeg2video -b:v 20M',
  mpeg2_bframes: '-c:v mpeg2video -bf 3',
  audio_bitrate_too_low: '-c:a aac -b:a 64k',
  forced_idr_software: '-c:v libx264 -forced-idr 1',
  probe_low_live: ['-probesize 32000', '', '${o}', 'udp://239.0.0.1:1234'],
  hd_baseline: '-c:v libx264 -profile:v main -s 1920x1080',
  cbr_without_bufsize: '-b:v 2M -maxrate 2M',
  hls_list_short: ['', '-hls_list_size 2', 'out.m3u8'],
  hls_no_independent: ['', '', 'out.m3u8'],
}

// [before the input, after it, output, input]; a string is "after it".
function exampleCommand(example) {
  const [pre, post, out = '${o}', input = '${i}'] = typeof example === 'string' ? ['', example] : example
  return ['ffmpeg', pre, '-i', input, post, out].filter((p) => p !== '').join(' ')
}

test('every rule reports on its example, with every parameter of its message filled', () => {
  assert.deepEqual(Object.keys(RULE_EXAMPLES).sort(), RULES.map((r) => r.id).sort(), 'one example per rule')
  for (const rule of RULES) {
    const cmd = exampleCommand(RULE_EXAMPLES[rule.id])
    const record = parse(cmd)
    const result = rule.check(context(record), record)
    assert.ok(result, `${rule.id}: ${cmd}`)
    const params = typeof result === 'object' ? result : {}
    for (const lang of ['en', 'ru']) {
      const { message } = findingText({ id: rule.id, flag: rule.flag, params, ruleMessage: rule.message }, lang)
      assert.doesNotMatch(message, /\{\w+\}/, `${rule.id} (${lang}): ${message}`)
    }
  }
})

test('messages in Russian, with the English text as the fallback', () => {
  const cmd = 'ffmpeg -i ${i} -c:v libx264 -b:v 4M -maxrate 2M ${o}'
  const ruFound = validate(cmd, { lang: 'ru' })
  assert.equal(ruFound.find((f) => f.id === 'maxrate_lt_bitrate').message, 'Максимальный битрейт 2M меньше целевого битрейта 4M.')
  assert.equal(ruFound.find((f) => f.id === 'maxrate_lt_bitrate').hint, 'Задайте -maxrate не меньше значения -b:v.')
  // Layer-1 labels are translated too.
  assert.match(validate('ffmpeg -i ${i} -g x ${o}', { lang: 'ru' }).find((f) => f.group === 'gop').message, /^GOP: «x»/)

  // A table without the id: the English table, then the rule's own
  // message, then the id.
  const partial = { en: MESSAGE_TABLES.en, ru: { messages: {}, hints: {}, labels: {} } }
  assert.equal(
    validate(cmd, { lang: 'ru', tables: partial }).find((f) => f.id === 'maxrate_lt_bitrate').message,
    'The maximum rate 2M is below the target bitrate 4M.',
  )
  assert.equal(findingText({ id: 'raw_empty' }, 'ru', partial).message, 'The command is empty.')
  assert.equal(findingText({ id: 'custom_one', ruleMessage: 'Own text' }, 'ru').message, 'Own text')
  assert.equal(findingText({ id: 'custom_two' }, 'ru').message, 'custom_two')
  // Other languages read the English table.
  assert.equal(findingText({ id: 'raw_empty' }, 'es').message, 'The command is empty.')
})

test('the rule tables are complete and consistent', () => {
  const groups = [
    'copy_video_filter', 'copy_video_pixfmt', 'copy_audio_filter', 'hwaccel_mismatch', 'l1_preset', 'codec_preset_mismatch',
    'codec_pixfmt', 'bitrate_mode', 'vbr_limits', 'hdr_consistency', 'interlace', 'nvdec_deint', 'pid_range',
    'container_flag_mismatch', 'container_codec_compat', 'timestamp_handling', 'reconnect', 'timeout', 'dialnorm',
    'hls_hevc_compat', 'aac_bsf', 'h264_bsf', 'bitrate_completeness', 'bitrate_math', 'copy_preset', 'copy_bframes',
    'copy_refs', 'copy_color', 'copy_profile', 'copy_level', 'copy_gop', 'copy_audio_ignored', 'channel_consistency',
    'input_flags', 'hwaccel_output_fmt', 'gpu_index', 'listen_mode', 'cuda_filter_hwaccel', 'vaapi_filter_hwaccel',
    'level_limits', 'codec_profile_compat', 'disabled_codec', 'no_media_streams', 'mpegts_no_audio',
    'image2_not_streaming', 'cbr_integrity', 'gop_integrity', 'stb_compat', 'audio_broadcast', 'bitrate_floor',
    'file_playout', 'loudnorm', 'fault_tolerance', 'wallclock', 'max_delay', 'hls_gop_align', 'cbr_bufsize',
    'mpeg2_limits', 'audio_bitrate_floor', 'forced_idr', 'probe_settings', 'codec_profile_advisory', 'cbr_maxrate',
    'hls_enc', 's_and_vf_scale_conflict', 'vf_scale_noop', 'prefer_vf_scale_with_hwaccel',
  ]
  assert.deepEqual([...new Set(RULES.map((r) => r.group))].sort(), [...groups].sort())
  assert.equal(new Set(RULES.map((r) => r.id)).size, RULES.length, 'rule ids are unique')
  const count = (layer, severity) => RULES.filter((r) => r.layer === layer && r.severity === severity).length
  assert.deepEqual(
    [count(2, 'error'), count(2, 'warning'), count(2, 'info'), count(3, 'warning'), count(3, 'info'), count(3, 'error')],
    [43, 43, 8, 19, 13, 0],
  )
  assert.equal(FIELD_CHECKS.length, 60)
  // Every rule has its English message and a Russian one with the same
  // parameters; every label of layer 1 exists in both tables.
  for (const r of RULES) {
    assert.ok(typeof r.message === 'string' && r.message.length > 0, r.id)
    const ru = MESSAGE_TABLES.ru.messages[r.id]
    assert.ok(ru, `Russian text of ${r.id}`)
    const params = (t) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
    assert.deepEqual(params(ru), params(r.message), r.id)
  }
  for (const c of FIELD_CHECKS) {
    assert.ok(MESSAGE_TABLES.en.labels[c.field], `English label of ${c.field}`)
    assert.ok(MESSAGE_TABLES.ru.labels[c.field], `Russian label of ${c.field}`)
  }
})

test('a profile template is validated without its comments, declarations and name', () => {
  const template = '// HD\nffmpeg -y -hide_banner -i ${i} ${cv} -b:v 4M -f mpegts ${o}\n\tWHERE\n\t[{"desc":"cv"}]\nNAME "HD"'
  assert.equal(commandPart(template), 'ffmpeg -y -hide_banner -i ${i} ${cv} -b:v 4M -f mpegts ${o}\n\t')
  assert.deepEqual(ids(validate(template)).filter((id) => id.startsWith('raw_')), [])
})
