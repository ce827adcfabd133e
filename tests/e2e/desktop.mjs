// A desktop for the suites that need one: a coloured desktop window, the openbox window manager and the
// xcompmgr compositing manager in the test's X session, the screen read through GDK, and real pointer
// input through the X server (XTest), which the window manager sees as a user's.
import { spawn, execFileSync } from 'node:child_process'
import { waitFor } from './harness.mjs'

export const DESKTOP = [58, 110, 165] // the colour of the desktop behind the windows
const UTF8 = { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }

export function x(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', env: UTF8, stdio: ['ignore', 'pipe', 'pipe'] })
}

// Reads the screen through GDK (pixels at points, or the whole screen into a PNG file), or moves and
// presses the pointer through XTest:
// - { warp: [x, y] } puts the pointer there;
// - { clicks: [x, y, n] } moves there and clicks n times, 60 ms down and 150 ms apart (n = 0: only moves);
// - { drag: [x, y, dx, dy] } presses at (x, y), moves by (dx, dy) in 20 steps and releases;
// - { buttons: true } gives the buttons that the X server holds down (256: the primary one).
export function screen(request) {
  const script = `
import json, sys
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
req = json.loads(sys.argv[1])
if req.get('warp'):
    display = Gdk.Display.get_default()
    display.get_default_seat().get_pointer().warp(display.get_default_screen(), *req['warp'])
    display.flush(); print('null'); sys.exit(0)
if req.get('clicks') or req.get('drag') or req.get('buttons'):
    # Real button presses through the X server, as a user's: the window manager sees them too.
    import ctypes, time
    x11 = ctypes.CDLL('libX11.so.6')
    xtst = ctypes.CDLL('libXtst.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    u, i = ctypes.c_ulong, ctypes.c_int
    x11.XQueryPointer.argtypes = [ctypes.c_void_p, u, ctypes.POINTER(u), ctypes.POINTER(u), ctypes.POINTER(i),
                                  ctypes.POINTER(i), ctypes.POINTER(i), ctypes.POINTER(i), ctypes.POINTER(ctypes.c_uint)]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    d = x11.XOpenDisplay(None)
    def move(x, y):
        xtst.XTestFakeMotionEvent(d, -1, int(x), int(y), 0)
        x11.XFlush(d)
    def button(down):
        xtst.XTestFakeButtonEvent(d, 1, 1 if down else 0, 0)
        x11.XFlush(d)
    if req.get('buttons'):
        r, c, mask = u(), u(), ctypes.c_uint()
        rx, ry, wx, wy = i(), i(), i(), i()
        x11.XQueryPointer(d, x11.XDefaultRootWindow(d), ctypes.byref(r), ctypes.byref(c), ctypes.byref(rx),
                          ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        print(json.dumps(mask.value & 0x1f00)); sys.exit(0)
    if req.get('drag'):
        x, y, dx, dy = req['drag']
        move(x, y)
        time.sleep(0.3)
        button(True)
        time.sleep(0.3)
        for step in range(1, 21):
            move(x + dx * step / 20, y + dy * step / 20)
            time.sleep(0.03)
        time.sleep(0.3)
        button(False)
    else:
        x, y, n = req['clicks']
        move(x, y)
        time.sleep(0.3)
        for _ in range(n):
            button(True)
            time.sleep(0.06)
            button(False)
            time.sleep(0.15)
    # XCloseDisplay waits until the server has taken every event: a client that only ended its connection
    # could lose its last release (seen while openbox maximised a window), and the server would hold the
    # button down from then on.
    x11.XCloseDisplay(d)
    print('null'); sys.exit(0)
if req.get('composited'):
    print(json.dumps(Gdk.Screen.get_default().is_composited())); sys.exit(0)
root = Gdk.get_default_root_window()
pb = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
if req.get('png'):
    pb.savev(req['png'], 'png', [], [])
data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
print(json.dumps([list(data[y * stride + x * n: y * stride + x * n + 3]) for x, y in req.get('points', [])]))
`
  // Debian's interpreter: GDK's bindings come with its packages.
  return JSON.parse(x('/usr/bin/python3', ['-c', script, JSON.stringify(request)]))
}

const DESKTOP_WINDOW = `
import sys
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk
w = Gtk.Window(title='e2e desktop')
w.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
screen = w.get_screen()
w.set_default_size(screen.get_width(), screen.get_height())
w.move(0, 0)
css = Gtk.CssProvider()
css.load_from_data(('window { background: %s; }' % sys.argv[1]).encode())
Gtk.StyleContext.add_provider_for_screen(screen, css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
w.connect('destroy', Gtk.main_quit)
w.show_all()
Gtk.main()
`

export function startDaemon(cmd, args) {
  const child = spawn(cmd, args, { stdio: 'ignore' })
  return {
    child,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return
      const gone = new Promise((r) => child.once('exit', r))
      child.kill()
      await gone
    },
  }
}

export const near = (pixel, expected, tolerance = 12) => pixel.every((v, i) => Math.abs(v - expected[i]) <= tolerance)

// The desktop, then openbox, then xcompmgr, each once it is there; stop() ends them in the other order.
// `wm` is the window manager's process, for a suite that makes it answer late.
export async function startDesktop() {
  // The desktop comes first: mapped over the program's windows, it would leave their web views believing
  // they are hidden.
  const desktop = startDaemon('/usr/bin/python3', ['-c', DESKTOP_WINDOW, `rgb(${DESKTOP.join(',')})`])
  await waitFor(() => near(screen({ points: [[5, 5]] })[0], DESKTOP, 2), { timeout: 20000, what: 'the coloured desktop' })
  const wm = startDaemon('openbox', ['--sm-disable'])
  await waitFor(() => /window id/.test(x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])),
    { timeout: 20000, what: 'the window manager' })
  const compositor = startDaemon('xcompmgr', [])
  await waitFor(() => screen({ composited: true }), { timeout: 20000, what: 'the compositing manager' })
  // The real pointer stays off the windows: a page sees only the pointer that a suite moves.
  screen({ warp: [2, 2] })
  return {
    wm: wm.child,
    async stop() {
      await compositor.stop()
      await wm.stop()
      await desktop.stop()
    },
  }
}

// The X window of the subtitle page, found among the window manager's clients by its title.
export function subtitleXid() {
  const list = x('xprop', ['-root', '_NET_CLIENT_LIST'])
  for (const id of list.match(/0x[0-9a-f]+/g) ?? []) {
    if (x('xprop', ['-id', id, '_NET_WM_NAME']).includes('"悬浮字幕"')) return id
  }
  return null
}

export const wmState = (id) => x('xprop', ['-id', id, '_NET_WM_STATE'])
