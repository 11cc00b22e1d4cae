import { test } from 'node:test'
import assert from 'node:assert/strict'
import { applyChange, generate, joinTokens, parse, tokenize, toBuilderState } from '../../src/lib/ffcommand/index.js'

// The builder's round trip: a command parsed into its state and written back.
const roundTrip = (command, change) => {
  const state = toBuilderState(parse(command))
  if (change) change(state)
  return generate(state, { hints: true })
}

test('the tokeniser keeps quotes in their tokens and every separator as written', () => {
  const cases = [
    { text: '', tokens: [], separators: [] },
    { text: '  ffmpeg  -i\tx  ', tokens: ['ffmpeg', '-i', 'x'], separators: ['  ', '\t'] },
    { text: 'a "b c" \'d e\' f', tokens: ['a', '"b c"', "'d e'", 'f'], separators: [' ', ' ', ' '] },
    // An unclosed quote runs to the end of the text.
    { text: 'a "b c', tokens: ['a', '"b c'], separators: [' '] },
    // Line continuations are whitespace, with a line feed or with CR LF.
    { text: 'a \\\n  b\\\r\nc', tokens: ['a', 'b', 'c'], separators: [' \\\n  ', '\\\r\n'] },
    // A backslash elsewhere belongs to its token.
    { text: 'a\\b c', tokens: ['a\\b', 'c'], separators: [' '] },
  ]
  for (const c of cases) assert.deepEqual(tokenize(c.text), { tokens: c.tokens, separators: c.separators }, JSON.stringify(c.text))
})

test('joining reuses the separator of each token\u2019s first unused occurrence', () => {
  const layout = tokenize('ffmpeg -y \\\n  -i a \\\n  -b:v 4M \\\n  out')
  const cases = [
    // Unchanged tokens come back as they were.
    { tokens: ['ffmpeg', '-y', '-i', 'a', '-b:v', '4M', 'out'], want: 'ffmpeg -y \\\n  -i a \\\n  -b:v 4M \\\n  out' },
    // A changed value stays beside its flag; a new flag starts a line.
    { tokens: ['ffmpeg', '-y', '-i', 'a', '-b:v', '5M', '-g', '50', 'out'], want: 'ffmpeg -y \\\n  -i a \\\n  -b:v 5M \\\n  -g 50 \\\n  out' },
  ]
  for (const c of cases) assert.equal(joinTokens(c.tokens, layout), c.want)
  assert.equal(joinTokens(['ffmpeg', '-i', 'a'], null), 'ffmpeg -i a')
  // Without a line continuation in the original, new tokens take a blank.
  assert.equal(joinTokens(['ffmpeg', '-re', '-i', 'a'], tokenize('ffmpeg   -i a')), 'ffmpeg -re   -i a')
})

test('the parser reads each section of the option record', () => {
  const cases = [
    { cmd: 'ffmpeg -i udp://239.0.0.1:1234 ${o}', want: { inputType: 'udp', inputs: ['udp://239.0.0.1:1234'] } },
    { cmd: 'ffmpeg -i "rtp://x:5004" ${o}', want: { inputType: 'rtp', inputs: ['rtp://x:5004'] } },
    { cmd: 'ffmpeg -i rtmp://h/app ${o}', want: { inputType: 'rtmp' } },
    { cmd: 'ffmpeg -i https://h/a.m3u8 ${o}', want: { inputType: 'http' } },
    { cmd: 'ffmpeg -i srt://h:9000 ${o}', want: { inputType: 'srt' } },
    { cmd: 'ffmpeg -i - ${o}', want: { inputType: 'pipe' } },
    { cmd: 'ffmpeg -i pipe:0 ${o}', want: { inputType: 'pipe' } },
    { cmd: 'ffmpeg -i /media/a.ts ${o}', want: { inputType: 'file' } },
    // A placeholder input leaves the type at its default.
    { cmd: 'ffmpeg -i ${i} ${o}', want: { inputType: 'udp', inputs: ['${i}'] } },
    // "-c:v" before the input is the decoder, after it the codec; "-c" sets both codecs.
    { cmd: 'ffmpeg -c:v h264_cuvid -i ${i} -c:v libx264 ${o}', want: { inputDecoderCodec: 'h264_cuvid', videoCodec: 'libx264' } },
    { cmd: 'ffmpeg -i ${i} -c copy ${o}', want: { videoCodec: 'copy', audioCodec: 'copy' } },
    { cmd: 'ffmpeg -i ${i} -vn -an -sn ${o}', want: { videoCodec: 'disabled', audioCodec: 'disabled', subtitleMode: 'disable' } },
    // Frame sizes: names, presets, custom sizes, any one non-digit joiner.
    { cmd: 'ffmpeg -i ${i} -s hd720 ${o}', want: { frameSize: '1280x720' } },
    { cmd: 'ffmpeg -i ${i} -s 1000x500 ${o}', want: { frameSize: 'custom', customFrameSize: '1000x500' } },
    { cmd: 'ffmpeg -i ${i} -s 1920:1080 ${o}', want: { frameSize: '1920x1080' } },
    { cmd: 'ffmpeg -i ${i} -s pal ${o}', want: { frameSize: '720x576' } },
    { cmd: 'ffmpeg -i ${i} -s huge ${o}', want: { frameSize: 'custom', customFrameSize: 'huge' } },
    { cmd: 'ffmpeg -i ${i} -r 29.97 ${o}', want: { fps: '29.97' } },
    { cmd: 'ffmpeg -i ${i} -r 30000/1001 ${o}', want: { fps: 'custom', customFps: '30000/1001' } },
    // Rate control.
    { cmd: 'ffmpeg -i ${i} -crf 23 ${o}', want: { bitrateMode: 'crf', crfValue: '23' } },
    { cmd: 'ffmpeg -i ${i} -b:v 4M ${o}', want: { bitrateMode: 'cbr', targetBitrate: '4M' } },
    { cmd: 'ffmpeg -i ${i} -b:v 4M -maxrate 4M ${o}', want: { bitrateMode: 'cbr' } },
    { cmd: 'ffmpeg -i ${i} -b:v 4M -maxrate 6M ${o}', want: { bitrateMode: 'vbr', maxrate: '6M' } },
    // Filters: the first deinterlacer, scale sizes, a logo overlay.
    { cmd: 'ffmpeg -i ${i} -vf "scale=1280:-1,bwdif=1" ${o}', want: { vfChain: 'scale=1280:-1,bwdif=1', deinterlaceFilter: 'bwdif', frameSize: 'custom', customFrameSize: '1280x-1' } },
    { cmd: 'ffmpeg -i ${i} -i logo.png -filter_complex "[0][1]overlay=10:10,yadif" ${o}', want: { logoPath: 'logo.png', deinterlaceFilter: 'yadif' } },
    // Lists and named channel counts.
    { cmd: 'ffmpeg -fflags +genpts+igndts -i ${i} -mpegts_flags +resend_headers ${o}', want: { fflags: ['+genpts', '+igndts'], mpegtsFlags: ['+resend_headers'] } },
    { cmd: 'ffmpeg -i ${i} -ac 6 ${o}', want: { channels: '5.1' } },
    { cmd: 'ffmpeg -i ${i} -ac 4 ${o}', want: { channels: '4' } },
    // The output and the format it implies, unless "-f" names one.
    { cmd: 'ffmpeg -i ${i} /srv/live.m3u8', want: { outputValue: '/srv/live.m3u8', outputFormat: 'hls' } },
    { cmd: 'ffmpeg -i ${i} -f mpegts /srv/live.m3u8', want: { outputFormat: 'mpegts', _formatExplicit: true } },
    { cmd: 'ffmpeg -i ${i} out.mkv', want: { outputFormat: 'matroska' } },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 ${o}', want: { outputFormat: 'mpegts', outputValue: '${o}' } },
    // Stream-indexed codecs fill their field.
    { cmd: 'ffmpeg -i ${i} -c:v:0 libx265 -b:a:0 96k ${o}', want: { videoCodec: 'libx265', audioBitrate: '96k' } },
  ]
  for (const c of cases) {
    const rec = parse(c.cmd)
    for (const [key, value] of Object.entries(c.want)) assert.deepEqual(rec[key], value, `${c.cmd}: ${key}`)
  }
  assert.deepEqual(parse(''), { _flagOrder: [], _passthrough: [] })
  assert.deepEqual(parse('  \n '), { _flagOrder: [], _passthrough: [] })
})

test('the parser records the flag order and keeps unknown options in their zone', () => {
  const rec = parse('ffmpeg -re -foo 1 -i ${i} -bar -c:v libx264 -metadata "title=a b" ${o}')
  assert.deepEqual(rec._flagOrder, ['re', '__passthrough_pre_0', '_input', '__passthrough_post_1', 'videoCodec', '__passthrough_post_2', '_output'])
  assert.deepEqual(
    rec._passthrough.map((p) => [p.zone, p.tokens]),
    [['pre', ['-foo', '1']], ['post', ['-bar']], ['post', ['-metadata', '"title=a b"']]],
  )
  // A placeholder after an unknown flag is not taken as its value.
  assert.equal(parse('ffmpeg -i ${i} -foo ${o}').outputValue, '${o}')
})

test('the builder state keeps only what applies', () => {
  const cases = [
    {
      cmd: 'ffmpeg -i ${i} -c:v libx264 -g 50 -mpegts_pmt_start_pid 0x1000 -crf 21 ${o}',
      want: { gop: 50, mpegtsPmtStartPid: 4096, crfValue: 21 },
    },
    {
      // Copied video keeps the picture settings the validator reports on,
      // and loses the encoder ones.
      cmd: 'ffmpeg -i ${i} -c:v copy -preset fast -g 50 -b:v 4M -tune film -bsf:v h264_mp4toannexb ${o}',
      want: { preset: 'fast', gop: 50, bsfVideo: 'h264_mp4toannexb' },
      gone: ['targetBitrate', 'bitrateMode', 'tune'],
    },
    {
      cmd: 'ffmpeg -i ${i} -c:a copy -b:a 128k -ar 48000 -bsf:a aac_adtstoasc -f flv ${o}',
      want: { bsfAudio: 'aac_adtstoasc' },
      gone: ['audioBitrate', 'sampleRate'],
    },
    { cmd: 'ffmpeg -i ${i} -hls_time 6 -mpegts_service_id 3 out.m3u8', want: { hlsTime: 6 }, gone: ['mpegtsServiceId'] },
    { cmd: 'ffmpeg -i ${i} -hls_time 6 -mpegts_service_id 3 out.ts', want: { mpegtsServiceId: 3 }, gone: ['hlsTime'] },
    { cmd: 'ffmpeg -reconnect 1 -use_wallclock_as_timestamps 0 -i ${i} ${o}', want: { reconnect: true, useWallclock: false } },
  ]
  for (const c of cases) {
    const s = toBuilderState(parse(c.cmd))
    for (const [key, value] of Object.entries(c.want)) assert.deepEqual(s[key], value, `${c.cmd}: ${key}`)
    for (const key of c.gone ?? []) assert.equal(s[key], undefined, `${c.cmd}: ${key} dropped`)
  }
})

test('the generator moves input options before the input and keeps unknown ones in place, with hints', () => {
  const { command, hints } = roundTrip('ffmpeg -i ${i} -re -foo bar -c:v libx264 ${o}')
  assert.equal(command, 'ffmpeg -y -hide_banner -re -i ${i} -foo bar -c:v libx264 ${o}')
  assert.deepEqual(hints, [
    { id: 'serialize_flag_moved', severity: 'info', flag: '-re' },
    { id: 'serialize_unknown_flag', severity: 'warning', flag: '-foo' },
  ])
  // Options written before the input keep their place and get no note.
  const pre = roundTrip('ffmpeg -foo 1 -re -i ${i} ${o}')
  assert.equal(pre.command, 'ffmpeg -y -hide_banner -foo 1 -re -i ${i} ${o}')
  assert.deepEqual(pre.hints.map((h) => h.id), ['serialize_unknown_flag'])
  // Without a state: the placeholders alone.
  assert.equal(generate({}), 'ffmpeg -y -hide_banner -i ${i} ${o}')
  assert.equal(generate({}, { input: 'in.ts', output: 'out.ts' }), 'ffmpeg -y -hide_banner -i in.ts out.ts')
})

test('a multi-line command keeps its layout when the form changes one value', () => {
  const command = [
    'ffmpeg -y -hide_banner \\',
    '  -re -i ${i} \\',
    '  -c:v libx264 -preset veryfast -crf 23 -g 50 \\',
    '  -c:a aac -b:a 128k \\',
    '  -f mpegts ${o}',
  ].join('\n')
  assert.equal(roundTrip(command).command, command)
  const changed = roundTrip(command, (s) => applyChange(s, 'crfValue', '20')).command
  assert.equal(changed, command.replace('-crf 23', '-crf 20'))
  const withCr = command.replace(/\n/g, '\r\n')
  assert.equal(roundTrip(withCr, (s) => applyChange(s, 'gop', 100)).command, withCr.replace('-g 50', '-g 100'))
})

test('the generator writes each section of the state', () => {
  const cases = [
    // A constant bitrate fixes the maximum rate and the buffer.
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -b:v 4M ${o}', want: 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -b:v 4M -maxrate 4M -bufsize 4M ${o}' },
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -b:v 4M -maxrate 6M -bufsize 8M ${o}', want: 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -b:v 4M -maxrate 6M -bufsize 8M ${o}' },
    // Copied video: no encoder options, but its bitstream filter.
    { cmd: 'ffmpeg -i ${i} -c:v copy -preset fast -bsf:v h264_mp4toannexb -c:a copy -bsf:a aac_adtstoasc ${o}', want: 'ffmpeg -y -hide_banner -i ${i} -c:v copy -bsf:v h264_mp4toannexb -c:a copy -bsf:a aac_adtstoasc ${o}' },
    { cmd: 'ffmpeg -i ${i} -vn -c:a aac -ac 2 ${o}', want: 'ffmpeg -y -hide_banner -i ${i} -vn -c:a aac -ac 2 ${o}' },
    // A chain with blanks or commas is quoted; a chain written as is stays so.
    { cmd: 'ffmpeg -i ${i} -c:v libx264 -filter:v yadif,scale=640:360 ${o}', want: 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -filter:v yadif,scale=640:360 ${o}' },
    // Output options and the explicit format with its container options.
    { cmd: 'ffmpeg -i ${i} -max_delay 500000 -f hls -hls_time 6 -hls_list_size 4 out.m3u8', want: 'ffmpeg -y -hide_banner -i ${i} -max_delay 500000 -f hls -hls_time 6 -hls_list_size 4 out.m3u8' },
    { cmd: 'ffmpeg -stream_loop -1 -copyts -i ${i} -mpegts_flags +resend_headers+pat_pmt_at_frames ${o}', want: 'ffmpeg -y -hide_banner -stream_loop -1 -copyts -i ${i} -mpegts_flags +resend_headers+pat_pmt_at_frames ${o}' },
  ]
  for (const c of cases) assert.equal(roundTrip(c.cmd).command, c.want, c.cmd)
})

test('nothing of a command is lost by the round trip through the builder', () => {
  const cases = [
    // Options the builder knows but does not model.
    'ffmpeg -y -hide_banner -loglevel error -i ${i} -c:v libx264 -crf 22 -af volume=2 -f hls -hls_segment_filename /srv/s%03d.ts /srv/live.m3u8',
    // An input format before the input is the input's, not the output's.
    'ffmpeg -y -hide_banner -f lavfi -i testsrc=size=64x48 -t 5 -f null -',
    // A filter graph is kept as written.
    'ffmpeg -y -hide_banner -i ${i} -i logo.png -filter_complex "[0][1]overlay=(main_w-overlay_w)-10:10" ${o}',
    // Values with blanks stay one argument each.
    'ffmpeg -y -hide_banner -i "/media/my clip.ts" -c:v libx264 -crf 20 -metadata "title=a b" "/srv/out file.ts"',
    // A capped constant-quality encode keeps its cap.
    'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -crf 20 -maxrate 4M -bufsize 8M ${o}',
  ]
  for (const cmd of cases) assert.equal(roundTrip(cmd).command, cmd)
  assert.deepEqual(roundTrip(cases[0]).hints, [])
  // The first stream-indexed codec fills the codec field; a second one for
  // another stream is kept as written, with its warning.
  const indexed = roundTrip('ffmpeg -y -hide_banner -i ${i} -c:a:0 aac -c:a:1 ac3 ${o}')
  assert.equal(indexed.command, 'ffmpeg -y -hide_banner -i ${i} -c:a aac -c:a:1 ac3 ${o}')
  assert.deepEqual(indexed.hints, [{ id: 'serialize_unknown_flag', severity: 'warning', flag: '-c:a:1' }])
})

test('form changes keep the filter chain, the format and the size in step', () => {
  const s = toBuilderState(parse('ffmpeg -i ${i} -c:v libx264 -vf "yadif=1,scale=1280:720" ${o}'))
  applyChange(s, 'deinterlaceFilter', 'bwdif')
  assert.equal(s.vfChain, 'bwdif=1,scale=1280:720')
  applyChange(s, 'deinterlaceFilter', '')
  assert.equal(s.vfChain, 'scale=1280:720')
  assert.equal(generate(s), 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -vf scale=1280:720 ${o}')

  // A size with an automatic side goes into the scale filter, a preset to "-s".
  const t = toBuilderState(parse('ffmpeg -i ${i} -c:v libx264 ${o}'))
  applyChange(t, 'frameSize', 'custom')
  applyChange(t, 'customFrameSize', '1280x-1')
  assert.equal(generate(t), 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -filter:v scale=1280:-1 ${o}')
  applyChange(t, 'frameSize', '1920x1080')
  assert.equal(generate(t), 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -s 1920x1080 ${o}')

  // Choosing a format makes it explicit; HLS gets its defaults.
  applyChange(t, 'outputFormat', 'hls')
  assert.equal(generate(t), 'ffmpeg -y -hide_banner -i ${i} -c:v libx264 -s 1920x1080 -f hls -hls_time 4 -hls_list_size 5 -hls_segment_type mpegts ${o}')
})
