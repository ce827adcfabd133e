// A private PulseAudio daemon with null sinks, never the user's own server, and speech to play into it.
import { spawn, execFile } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { waitFor } from './harness.mjs'

const run = promisify(execFile)

// A null sink as the daemon loads it.
export const nullSink = (name, description, { rate = 48000, channels = 1, format = 's16le' } = {}) =>
  ({ name, description, rate, channels, format })
// The computer's own sound output: 48 kHz stereo float, as a desktop's mixer runs it.
export const SPEAKERS = nullSink('speakers', 'Speakers', { channels: 2, format: 'float32le' })

// sinks: [nullSink(...)], the speakers alone by default; defaultSink and defaultSource by name,
// the speakers and their monitor by default.
export async function startPulse({ sinks = [SPEAKERS], defaultSink = 'speakers', defaultSource = 'speakers.monitor' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-pulse-'))
  const socket = join(dir, 'native')
  const lines = [`load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`]
  for (const s of sinks) {
    lines.push(`load-module module-null-sink sink_name=${s.name} rate=${s.rate} channels=${s.channels} ` +
      `format=${s.format} sink_properties='device.description="${s.description}"'`)
  }
  if (defaultSink) lines.push(`set-default-sink ${defaultSink}`)
  if (defaultSource) lines.push(`set-default-source ${defaultSource}`)
  writeFileSync(join(dir, 'default.pa'), lines.join('\n') + '\n')

  // Everything the daemon and the clients read or write lives in the private folder.
  const env = {
    ...process.env,
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    PULSE_RUNTIME_PATH: dir,
    PULSE_STATE_PATH: dir,
    PULSE_SERVER: `unix:${socket}`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}`,
  }
  let daemon = null
  let log = ''
  let exited = null
  const launch = () => {
    log = ''
    daemon = spawn('pulseaudio', ['-n', '-F', join(dir, 'default.pa'), '--exit-idle-time=-1',
      '--daemonize=no', '--use-pid-file=no', '--disable-shm=yes'], { env, stdio: ['ignore', 'ignore', 'pipe'] })
    daemon.stderr.on('data', (d) => (log += d))
    exited = new Promise((r) => daemon.on('exit', r))
  }
  const answering = () => waitFor(async () => {
    if (daemon.exitCode !== null) throw new Error(`pulseaudio exited: ${log}`)
    return pulse.pactl('info').then(() => true, () => false)
  }, { timeout: 10000, what: 'the private PulseAudio daemon' })
  launch()
  const pulse = {
    dir,
    server: env.PULSE_SERVER,
    env,
    pactl: async (...args) => (await run('pactl', args, { env })).stdout,
    async sourceOutputs() {
      return (await pulse.pactl('list', 'short', 'source-outputs')).trim()
    },
    async play(wav, device) {
      await run('paplay', ['--latency-msec=40', ...(device ? [`--device=${device}`] : []), wav], { env })
    },
    // espeak-ng speech as a WAV file in the private folder.
    async speak(text, file = 'speech.wav') {
      const wav = join(dir, file)
      await run('espeak-ng', ['-w', wav, text], { env })
      return wav
    },
    // The server dies without a word, as a crash does; `restart` brings one up on the same socket.
    async kill() {
      if (daemon.exitCode === null && daemon.signalCode === null) daemon.kill('SIGKILL')
      await exited
    },
    async restart() {
      launch()
      await answering()
    },
    async stop() {
      if (daemon.exitCode === null) daemon.kill('SIGTERM')
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))])
      if (daemon.exitCode === null && daemon.signalCode === null) daemon.kill('SIGKILL')
      rmSync(dir, { recursive: true, force: true })
    },
  }
  try {
    await answering()
  } catch (e) {
    await pulse.stop()
    throw e
  }
  return pulse
}
