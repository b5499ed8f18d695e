#!/usr/bin/python3
"""A static file server on libsoup 3, the floor of bench/web-bench.sh: the
same HTTP library and main loop as vantrel-web, serving files that were cut
beforehand, so that what the benchmark compares is the cost of making media
on request, not the HTTP stack.

  static_server.py ROOT [PORT]

Serves the regular files under ROOT (read from the file system on every
request, as a static server does; no caching headers, so a browser fetches
again) on 127.0.0.1:PORT (0, the default, picks a free port) and prints
"listening on http://127.0.0.1:PORT/".  Paths with "..", empty or hidden
components are refused (404).  Stops on SIGTERM or SIGINT.
"""
import os
import signal
import sys

import gi
gi.require_version('Soup', '3.0')
from gi.repository import GLib, Gio, Soup  # noqa: E402

TYPES = {
    '.m3u8': 'application/vnd.apple.mpegurl',
    '.m4s': 'video/iso.segment',
    '.mp4': 'video/mp4',
    '.html': 'text/html; charset=utf-8',
    '.mjs': 'text/javascript',
    '.js': 'text/javascript',
}


def main():
    root = os.path.realpath(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = Soup.Server(server_header='bench-static')

    def handle(server, msg, path, query):
        if msg.get_method() not in ('GET', 'HEAD'):
            msg.set_status(405, None)
            return
        parts = path.split('/')[1:]
        if not parts or any(p in ('', '.', '..') or p.startswith('.') for p in parts):
            msg.set_status(404, None)
            return
        try:
            with open(os.path.join(root, *parts), 'rb') as f:
                data = f.read()
        except OSError:
            msg.set_status(404, None)
            return
        msg.set_status(200, None)
        kind = TYPES.get(os.path.splitext(parts[-1])[1], 'application/octet-stream')
        msg.get_response_headers().replace('Access-Control-Allow-Origin', '*')
        msg.set_response(kind, Soup.MemoryUse.COPY, data)

    server.add_handler(None, handle)
    server.listen(Gio.InetSocketAddress.new_from_string('127.0.0.1', port), 0)
    uri = server.get_uris()[0]
    print('listening on http://127.0.0.1:%d/' % uri.get_port(), flush=True)
    loop = GLib.MainLoop()
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
    loop.run()


if __name__ == '__main__':
    main()
